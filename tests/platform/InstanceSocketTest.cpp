// One running instance: the checks on a forwarded message, the private
// folder, and real second processes: a forward that arrives, a sender of
// another user, a socket left by kill -9, and two claims at the same moment.
#include "platform/InstanceSocket.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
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
        std::vector<ForwardedRequest> got = server.Accept(2000);
        if (!got.empty())
            return got;
        ::usleep(10000);
    }
    return {};
}

struct InstanceSocketTest : ::testing::Test {
    ScopedTempDir dir{"qf-instance"};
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
