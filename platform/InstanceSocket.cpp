// One running instance per user (see InstanceSocket.h).
#include "platform/InstanceSocket.h"

#include "platform/LoopWake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Lets one process own a lock file and a Unix socket, and lets later processes hand it a project
// path. Claim checks the folder, takes the lock, replaces a dead owner's socket file, listens and
// starts the Serve thread. Serve reads each connection, has the message checked, queues the result
// under answeredLock_ and answers; Accept empties that queue from the caller's thread. On the
// other side ForwardToInstance connects, sends and waits for the answer. The lock is taken before
// the socket file is touched and given up after it is removed, so two owners never work on that
// file together.
constexpr char kLockName[] = "/instance.lock";
constexpr char kSocketName[] = "/instance.sock";

bool MakeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero: where sun_path has 108 bytes, as on Linux, 107
    // characters pass and 108 do not.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connected socket to path, or -1 (errno kept).
int ConnectTo(const std::string& path) {
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and SendInstanceBytes decides by it whether to try again.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Reads until EOF, limit + 1 bytes or the deadline; a message longer than
// limit comes back longer than limit, so the caller can refuse it.
std::string ReadAll(int fd, size_t limit, int timeoutMs) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[1024];
    // A chunk is appended whole, so with a limit of 256 the result can reach 1280 bytes. On a
    // time-out the part read so far is returned, which looks the same as an early EOF.
    while (out.size() <= limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // Going round again recomputes the time left, so signals do not lengthen the wait.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE would
        // end the process. A send may take just part of the bytes, hence the loop.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Decodes each sequence to its code point: n is the number of continuation bytes, each adding six
// bits. E2 82 AC starts with 0x02, becomes 0x82, then 0x20AC.
bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // The smallest code point that needs n continuation bytes. C0 AF decodes to 0x2F, below
        // 0x80, so this overlong form of "/" is refused, as are surrogates and values past
        // 0x10FFFF.
        const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

bool EndsWithProjectExtension(const std::string& path) {
    constexpr char kExt[] = ".qfproj";
    constexpr size_t n = sizeof kExt - 1;
    if (path.size() <= n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = path[path.size() - n + i];
        // Folds ASCII letters by hand, so the result does not depend on the locale: "/a/B.QFProj"
        // matches.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kExt[i])
            return false;
    }
    return true;
}

} // namespace

std::string InstanceFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return {};
    return std::string(runtime) + "/quillfen";
}

std::string PrepareInstanceFolder(const std::string& folder) {
    if (folder.empty())
        return "XDG_RUNTIME_DIR is not set";
    // A folder that already exists is no error here; the checks below apply to it and to a new one
    // alike.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + folder + ": " + std::strerror(errno);
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the directory test below.
    if (::lstat(folder.c_str(), &st) != 0)
        return "cannot read " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (st.st_uid != ::geteuid())
        return folder + " belongs to another user";
    // Any bit for group or others refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0)
        return folder + " is open to other users";
    return {};
}

// The path stays empty unless every check passes. The tests on the text come first, so the file
// system is asked only about a well-formed absolute path.
std::string CheckForwardedMessage(const std::string& message, std::string& path) {
    path.clear();
    // The size includes the terminating zero, so the longest path is 4095 bytes.
    if (message.size() > kMaxForwardedMessage)
        return "message longer than 4096 bytes";
    if (message.empty() || message.back() != '\0')
        return "message without its terminating zero byte";
    const std::string text = message.substr(0, message.size() - 1);
    // stat reads up to the first zero byte, so with one inside, the file looked up would not be
    // the name whose extension was checked.
    if (text.find('\0') != std::string::npos)
        return "zero byte inside the path";
    if (!ValidUtf8(text))
        return "path is not valid UTF-8";
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "control character in the path";
    if (text.empty() || text[0] != '/')
        return "path is not absolute";
    if (!EndsWithProjectExtension(text))
        return "not a .qfproj file";
    struct stat st {};
    // stat follows links: a link named like a project is accepted when it leads to a regular file.
    if (::stat(text.c_str(), &st) != 0)
        return "file not found";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    path = text;
    return {};
}

InstanceClaim InstanceServer::Claim(const std::string& folder) {
    // Drops whatever an earlier Claim left, so it can be called again. Each failure below undoes
    // the steps taken so far, the lock last.
    Close();
    error_ = PrepareInstanceFolder(folder);
    if (!error_.empty())
        return InstanceClaim::Failed;
    // The lock file is never removed, not even by Close. If it were, one process could hold the
    // lock on the deleted file while another locks a new file of the same name.
    const std::string lockPath = folder + kLockName;
    lock_.fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_.fd < 0) {
        error_ = "cannot open " + lockPath + ": " + std::strerror(errno);
        return InstanceClaim::Failed;
    }
    if (::flock(lock_.fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        error_ = held ? "another instance runs" : std::string("cannot lock: ") + std::strerror(errno);
        lock_.Close();
        return held ? InstanceClaim::Taken : InstanceClaim::Failed;
    }
    const std::string path = folder + kSocketName;
    // The lock is ours, so a socket file still here was left by an owner that
    // died; it is checked, not trusted, before it goes.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        const int live = ConnectTo(path);
        if (live >= 0) {
            ::close(live);
            error_ = "another instance answers on " + path;
            lock_.Close();
            return InstanceClaim::Taken;
        }
        ::unlink(path.c_str());
    }
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        error_ = "socket path too long: " + path;
        lock_.Close();
        return InstanceClaim::Failed;
    }
    // Non-blocking, because Serve accepts until nothing is waiting and must not hang on the last
    // call.
    listen_.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mode is set before listen, so no connection is taken while the file still has its
    // default mode. A sender that connects in between gets ECONNREFUSED and tries again.
    if (listen_.fd < 0 || ::bind(listen_.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_.fd, 64) != 0) {
        error_ = "cannot listen on " + path + ": " + std::strerror(errno);
        listen_.Close();
        lock_.Close();
        return InstanceClaim::Failed;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        error_ = std::string("cannot make the server's pipe: ") + std::strerror(errno);
        listen_.Close();
        ::unlink(path.c_str());
        lock_.Close();
        return InstanceClaim::Failed;
    }
    wake_[0].fd = wake[0];
    wake_[1].fd = wake[1];
    socketPath_ = path;
    // Started last: the thread uses the pipe and the listening socket without a lock, so both must
    // be in place, and no failure above has a thread to join.
    server_ = std::thread([this] { Serve(); });
    return InstanceClaim::Owner;
}

namespace {

// One connection being read by the server thread.
struct PendingConnection {
    FileDescriptor fd;
    std::chrono::steady_clock::time_point deadline;
    std::string message;
    std::string refusal;  // known before the message: the sender's user
};

// The checks on a finished (or timed-out) connection.
ForwardedRequest CheckConnection(const PendingConnection& c, bool timedOut) {
    // The sender's user outweighs the message. A time-out alone does not refuse: a sender that
    // sent its path and zero byte but never shut down its writing side is still judged on that
    // message.
    ForwardedRequest request;
    if (!c.refusal.empty())
        request.refusal = c.refusal;
    else if (timedOut && (c.message.empty() || c.message.back() != '\0'))
        request.refusal = "no whole message within " + std::to_string(kInstanceConnectionDeadlineMs / 1000) + " s";
    else
        request.refusal = CheckForwardedMessage(c.message, request.path);
    return request;
}

} // namespace

void InstanceServer::Serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<PendingConnection>> open;
    for (;;) {
        // Rebuilt each round, since connections come and go: entry 0 is the stop pipe, 1 the
        // listening socket, and i + 2 belongs to open[i].
        std::vector<pollfd> fds;
        fds.push_back({wake_[0].fd, POLLIN, 0});
        const bool roomForMore = open.size() < static_cast<size_t>(kInstanceConnectionSlots);
        // poll skips a negative descriptor. With all slots taken, a waiting connection would
        // otherwise make poll return at once, over and over.
        fds.push_back({roomForMore ? listen_.fd : -1, POLLIN, 0});
        auto soonest = Clock::now() + std::chrono::hours(1);
        for (const auto& c : open) {
            fds.push_back({c->fd.fd, POLLIN, 0});
            soonest = std::min(soonest, c->deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
        // The cast to milliseconds rounds down, so 0.4 ms left gives 0 and poll would spin until
        // the deadline; adding 1 sleeps past it. A deadline already passed is clamped to 0.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 60000)));
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        const auto now = Clock::now();
        // Read what arrived; finish whole messages and those past their time.
        for (size_t i = 0; i < open.size(); ++i) {
            PendingConnection& c = *open[i];
            bool finished = false;
            if (fds[i + 2].revents != 0) {
                char buffer[1024];
                const ssize_t n = ::recv(c.fd.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    c.message.append(buffer, static_cast<size_t>(n));
                // Only EOF, a real error or too many bytes finish a connection; a zero byte does
                // not. One chunk is read per round, so a busy sender cannot hold up the others.
                finished = (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ||
                           c.message.size() > kMaxForwardedMessage;
            }
            if (finished || now >= c.deadline) {
                // Queued before the answer goes, so whoever hears "OK" finds
                // the path already waiting. The answer is a few bytes into an
                // empty socket buffer: it never waits.
                ForwardedRequest request = CheckConnection(c, !finished);
                // An owner that is ending takes nothing more: the sender
                // waits for it to go and runs in its place.
                const bool ending = ending_.load();
                const std::string answer = ending ? std::string(kInstanceEndingAnswer)
                                           : request.refusal.empty() ? std::string("OK")
                                                                     : "REFUSED: " + request.refusal;
                if (!ending) {
                    std::lock_guard<std::mutex> lock(answeredLock_);
                    answered_.push_back(std::move(request));
                }
                WakeFrameLoop();
                SendAll(c.fd.fd, answer);
                // Leaves a null entry instead of erasing, so the later connections keep matching
                // their places in fds until the loop is done.
                open[i].reset();
            }
        }
        std::erase(open, nullptr);
        // New connections: the sender's user is known at once.
        while (open.size() < static_cast<size_t>(kInstanceConnectionSlots)) {
            FileDescriptor client(::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.fd < 0)
                break;
            // A sender of another user is refused whatever it sends; its
            // message is still read, so it hears the answer.
            auto c = std::make_unique<PendingConnection>();
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
                c->refusal = "sender unknown";
            else if (peer.uid != ::geteuid())
                c->refusal = "sender is user " + std::to_string(peer.uid);
            c->fd.fd = client.fd;
            // The descriptor now belongs to c; it must not have two owners.
            client.fd = -1;
            // Fixed at accept and not moved by arriving bytes, so a slow trickle cannot keep a
            // slot.
            c->deadline = now + std::chrono::milliseconds(kInstanceConnectionDeadlineMs);
            open.push_back(std::move(c));
        }
    }
}

std::vector<ForwardedRequest> InstanceServer::Accept() {
    std::lock_guard<std::mutex> lock(answeredLock_);
    // Taken and emptied in one step under the lock, so each request is handed out once.
    return std::exchange(answered_, {});
}

void InstanceServer::Close() {
    // The thread must be gone before the descriptors it polls are closed. Connections it still had
    // open get no answer.
    if (server_.joinable()) {
        const char stop = 1;
        (void)!::write(wake_[1].fd, &stop, 1);
        server_.join();
    }
    wake_[0].Close();
    wake_[1].Close();
    // Only a server that listens removes the file, so a Claim that ended as Taken cannot delete
    // the real owner's socket. It goes before the lock, or a new owner's file could be the one
    // removed.
    if (listen_.fd >= 0) {
        listen_.Close();
        ::unlink(socketPath_.c_str());
    }
    socketPath_.clear();
    lock_.Close();
    std::lock_guard<std::mutex> lock(answeredLock_);
    answered_.clear();
}

std::string SendInstanceBytes(const std::string& socketPath, const std::string& bytes, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The owner may hold the lock a moment before it listens.
    FileDescriptor fd(ConnectTo(socketPath));
    // No file yet, or a file nobody listens on, may just mean the owner is starting; any other
    // error ends the attempt at once.
    while (fd.fd < 0 && (errno == ENOENT || errno == ECONNREFUSED) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd.fd = ConnectTo(socketPath);
    }
    if (fd.fd < 0 || !SendAll(fd.fd, bytes))
        return {};
    ::shutdown(fd.fd, SHUT_WR);
    // The shutdown above is the EOF on which Serve finishes the message; without it the answer
    // would come only at the connection's deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The answer gets at least 500 ms even if connecting used up the time: with 3000 ms and a
    // connection after 2900, the whole call can take 3400.
    return ReadAll(fd.fd, 256, static_cast<int>(std::max<long long>(left.count(), 500)));
}

std::string ForwardToInstance(const std::string& folder, const std::string& message, int timeoutMs) {
    std::string bytes = message;
    bytes.push_back('\0');
    return SendInstanceBytes(folder + kSocketName, bytes, timeoutMs);
}
