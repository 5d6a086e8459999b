// One running instance: the checks on a forwarded message, the private
// folder, and real second processes: a forward that arrives, a sender of
// another user, a socket left by kill -9, and two claims at the same moment.
#include "platform/InstanceSocket.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <functional>
#include <vector>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void Touch(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
}

std::string Message(const std::string& path) { return path + std::string(1, '\0'); }

// Starts fn in a child process that exits with its result.
pid_t Spawn(const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    return pid;
}

// The child's exit status (-1 when it was killed).
int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Accepts until one request has arrived (or five seconds have passed).
std::vector<ForwardedRequest> AcceptOne(InstanceServer& server) {
    for (int i = 0; i < 500; ++i) {
        std::vector<ForwardedRequest> got = server.Accept();
        if (!got.empty())
            return got;
        ::usleep(10000);
    }
    return {};
}

struct InstanceSocketTest : ::testing::Test {
    ScopedTempDir dir{"qf-instance", TempDirReach::AnyUser};  // a sender of another user comes in
    std::string folder() { return dir / "run/quillfen"; }
    void SetUp() override { ::mkdir((dir / "run").c_str(), 0700); }
};

TEST_F(InstanceSocketTest, ForwardedMessagesAreChecked) {
    const std::string good = dir / "Scene One.qfproj";
    const std::string upper = dir / "LOUD.QFPROJ";
    const std::string quoted = dir / "it's \"quoted\".qfproj";
    const std::string fifo = dir / "pipe.qfproj";
    const std::string folderNamed = dir / "folder.qfproj";
    Touch(good);
    Touch(upper);
    Touch(quoted);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::mkdir(folderNamed.c_str(), 0700);
    struct Row {
        std::string message;
        const char* refusal;  // "" accepted
    };
    const Row rows[] = {
        {Message(good), ""},
        {Message(upper), ""},
        {Message(quoted), ""},
        {Message("Scene One.qfproj"), "path is not absolute"},
        {Message(fifo), "not a regular file"},
        {Message(folderNamed), "not a regular file"},
        {Message(dir / "gone.qfproj"), "file not found"},
        {Message(dir / "notes.txt"), "not a .qfproj file"},
        {Message("/" + std::string(4200, 'a') + ".qfproj"), "message longer than 4096 bytes"},
        {good, "message without its terminating zero byte"},
        {Message(dir.str() + std::string(1, '\0') + "/x.qfproj"), "zero byte inside the path"},
        {Message(dir.str() + "/\xC3\x28.qfproj"), "path is not valid UTF-8"},
        {Message(dir.str() + "/\xED\xA0\x80.qfproj"), "path is not valid UTF-8"},
        {Message(dir.str() + "/two\nlines.qfproj"), "control character in the path"},
        {"", "message without its terminating zero byte"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message.substr(0, 80));
        std::string path;
        EXPECT_EQ(CheckForwardedMessage(row.message, path), row.refusal);
        EXPECT_EQ(path.empty(), *row.refusal != '\0');
    }
}

TEST_F(InstanceSocketTest, TheFolderMustBePrivateAndOurs) {
    EXPECT_EQ(PrepareInstanceFolder(folder()), "");
    struct stat st {};
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(folder().c_str(), 0755);
    EXPECT_NE(PrepareInstanceFolder(folder()).find("open to other users"), std::string::npos);
    const std::string link = dir / "run/linked";
    ASSERT_EQ(::symlink(folder().c_str(), link.c_str()), 0);
    EXPECT_NE(PrepareInstanceFolder(link).find("not a folder"), std::string::npos);
    EXPECT_NE(PrepareInstanceFolder("").find("XDG_RUNTIME_DIR"), std::string::npos);
    InstanceServer server;
    EXPECT_EQ(server.Claim(folder()), InstanceClaim::Failed);
}

// A second process forwards a project; the owner takes it and answers OK,
// and refuses (and answers so) a path that names nothing. A second claim
// while the owner lives is refused.
TEST_F(InstanceSocketTest, ASecondProcessForwardsToTheOwner) {
    const std::string project = dir / "Forwarded \xC3\xA9t\xC3\xA9.qfproj";
    Touch(project);
    InstanceServer owner;
    ASSERT_EQ(owner.Claim(folder()), InstanceClaim::Owner) << owner.error();
    {
        InstanceServer second;
        EXPECT_EQ(second.Claim(folder()), InstanceClaim::Taken);
    }
    pid_t child = Spawn([&] { return ForwardToInstance(folder(), project, 5000) == "OK" ? 0 : 1; });
    std::vector<ForwardedRequest> got = AcceptOne(owner);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, project);  // UTF-8 end to end
    EXPECT_EQ(got[0].refusal, "");
    EXPECT_EQ(Wait(child), 0);

    child = Spawn([&] {
        return ForwardToInstance(folder(), dir / "none.qfproj", 5000) == "REFUSED: file not found" ? 0 : 1;
    });
    got = AcceptOne(owner);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "");
    EXPECT_EQ(got[0].refusal, "file not found");
    EXPECT_EQ(Wait(child), 0);

    // More than the cap: refused however it ends.
    child = Spawn([&] {
        return SendInstanceBytes(owner.socketPath(), "/" + std::string(70000, 'a') + ".qfproj", 5000)
                       .rfind("REFUSED", 0) == 0 ? 0 : 1;
    });
    got = AcceptOne(owner);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].refusal, "message longer than 4096 bytes");
    EXPECT_EQ(Wait(child), 0);
}

// The owner answers on its own thread from the moment it claims: a sender
// hears "OK" while the owner's frame has not asked for anything yet, and the
// path waits for the frame.
TEST_F(InstanceSocketTest, TheOwnerAnswersBeforeItsFrameAsks) {
    const std::string project = dir / "Early.qfproj";
    Touch(project);
    InstanceServer owner;
    ASSERT_EQ(owner.Claim(folder()), InstanceClaim::Owner) << owner.error();
    EXPECT_EQ(ForwardToInstance(folder(), project, 5000), "OK");
    const std::vector<ForwardedRequest> got = owner.Accept();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, project);
    EXPECT_TRUE(owner.Accept().empty()) << "each request is handed over once";
}

// A same-user process holding many idle connections: taking the requests
// never waits on them, each is cut at its deadline with the reason, and a
// real sender still gets through.
TEST_F(InstanceSocketTest, IdleConnectionsNeitherStallTheFrameNorShutOutASender) {
    const std::string project = dir / "Flooded.qfproj";
    Touch(project);
    InstanceServer owner;
    ASSERT_EQ(owner.Claim(folder()), InstanceClaim::Owner) << owner.error();
    FileDescriptor idle[64];
    for (FileDescriptor& connection : idle) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", owner.socketPath().c_str());
        connection.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(connection.fd, 0);
        const int rc = ::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(rc == 0 || errno == EAGAIN || errno == EINPROGRESS) << std::strerror(errno);
    }
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    std::thread sender([&] { reply = ForwardToInstance(folder(), project, 20000); });
    std::vector<ForwardedRequest> got;
    long long slowestTake = 0;
    while (reply.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        const auto before = std::chrono::steady_clock::now();
        for (ForwardedRequest& r : owner.Accept())
            got.push_back(std::move(r));
        slowestTake = std::max<long long>(
            slowestTake,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    sender.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    for (ForwardedRequest& r : owner.Accept())
        got.push_back(std::move(r));
    EXPECT_EQ(reply, "OK");
    EXPECT_LT(waited, std::chrono::seconds(3 * kInstanceConnectionDeadlineMs / 1000 + 2));
    // A take that waited on an idle connection would wait out most of its
    // deadline; a quarter of it leaves room for a busy machine's scheduling.
    EXPECT_LT(slowestTake, kInstanceConnectionDeadlineMs / 4) << "taking the requests waited on a connection";
    const auto forwarded = std::count_if(got.begin(), got.end(), [&](const ForwardedRequest& r) { return r.path == project; });
    EXPECT_EQ(forwarded, 1);
    const auto cut = std::count_if(got.begin(), got.end(), [](const ForwardedRequest& r) {
        return r.refusal == "no whole message within 2 s";
    });
    EXPECT_GE(cut, 1);
    // An idle connection cut at its deadline hears why.
    char answer[64] = {};
    pollfd p{idle[0].fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_GT(::recv(idle[0].fd, answer, sizeof answer - 1, 0), 0);
    EXPECT_STREQ(answer, "REFUSED: no whole message within 2 s");
}

// A sender running as another user is refused by its credentials, even
// where the folder would let it in. Needs root to become that user.
TEST_F(InstanceSocketTest, ASenderOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    const std::string project = dir / "Forged.qfproj";
    Touch(project);
    InstanceServer owner;
    ASSERT_EQ(owner.Claim(folder()), InstanceClaim::Owner) << owner.error();
    // Opened up on purpose, so only the credential check stands between.
    ::chmod(dir.str().c_str(), 0755);
    ::chmod((dir / "run").c_str(), 0755);
    ::chmod(folder().c_str(), 0755);
    ::chmod(owner.socketPath().c_str(), 0777);
    const pid_t child = Spawn([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 2;
        return ForwardToInstance(folder(), project, 5000) == "REFUSED: sender is user 65534" ? 0 : 1;
    });
    const std::vector<ForwardedRequest> got = AcceptOne(owner);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "");
    EXPECT_EQ(got[0].refusal, "sender is user 65534");
    EXPECT_EQ(Wait(child), 0);
}

// An owner killed with SIGKILL leaves its socket file; the next claim finds
// that nobody answers on it and takes over.
TEST_F(InstanceSocketTest, ASocketLeftByAKilledOwnerIsReplaced) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = Spawn([&] {
        InstanceServer owner;
        const bool ok = owner.Claim(folder()) == InstanceClaim::Owner;
        const char c = ok ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        return 0;
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, 'y');
    ::kill(child, SIGKILL);
    EXPECT_EQ(Wait(child), -1);
    struct stat st {};
    ASSERT_EQ(::lstat((folder() + "/instance.sock").c_str(), &st), 0) << "the killed owner left no socket";

    InstanceServer next;
    ASSERT_EQ(next.Claim(folder()), InstanceClaim::Owner) << next.error();
    const std::string project = dir / "After.qfproj";
    Touch(project);
    const pid_t sender = Spawn([&] { return ForwardToInstance(folder(), project, 5000) == "OK" ? 0 : 1; });
    const std::vector<ForwardedRequest> got = AcceptOne(next);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, project);
    EXPECT_EQ(Wait(sender), 0);
}

// Processes claiming at the same moment: exactly one becomes the owner.
TEST_F(InstanceSocketTest, ClaimsAtTheSameMomentLeaveOneOwner) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i)
        children.push_back(Spawn([&] {
            char c = 0;
            ::close(go[1]);
            if (::read(go[0], &c, 1) != 0)
                return 3;
            InstanceServer server;
            const InstanceClaim claim = server.Claim(folder());
            ::usleep(300000);  // hold it while the others try
            return claim == InstanceClaim::Owner ? 0 : claim == InstanceClaim::Taken ? 1 : 2;
        }));
    ::close(go[0]);
    ::close(go[1]);  // all start together
    int owners = 0, taken = 0;
    for (pid_t pid : children) {
        const int status = Wait(pid);
        owners += status == 0;
        taken += status == 1;
    }
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(taken, 3);
}

} // namespace
