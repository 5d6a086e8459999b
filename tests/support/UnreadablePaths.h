// Things that stand at a store's path but cannot be read (a file without
// read permission, a FIFO, a link to nothing, a link to a device), for tests
// of readers that must never write over what they could not read. Root reads
// any file, so when the tests run as root each check runs in a child process
// as uid 65534 (nobody), in folders opened to everyone.
#pragma once

#include "support/ChildProcess.h"
#include "support/ProjectFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// For each kind: makes it at path (the unreadable file holds content), runs
// check() in a child, which returns 0 when the reader behaved, and expects
// that child status and the thing at path unchanged afterwards. folders must
// list every folder from the temporary root down to path's own. False when
// a child could not become uid 65534: the caller skips.
inline bool ExpectUnreadablePathsKept(const std::string& path, const std::string& content,
                                      const std::vector<std::string>& folders, const std::function<int()>& check) {
    const bool asNobody = geteuid() == 0;
    for (const std::string& folder : folders) EXPECT_EQ(chmod(folder.c_str(), 0777), 0) << folder;
    struct Kind {
        const char* name;
        std::function<void()> make;
    };
    const Kind kinds[] = {
        {"no read permission",
         [&] {
             ASSERT_TRUE(WriteTextFile(path, content));
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         }},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
        {"dangling link", [&] { ASSERT_EQ(symlink((path + ".nowhere").c_str(), path.c_str()), 0); }},
        {"device", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::filesystem::remove(path);
        kind.make();
        struct stat before {};
        EXPECT_EQ(lstat(path.c_str(), &before), 0);
        const int status = InChild([&] {
            if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
            return check();
        });
        if (status == 3) return false;
        EXPECT_EQ(status, 0);
        struct stat after {};
        EXPECT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the thing at the path was replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(before.st_mode)) {
            chmod(path.c_str(), 0600);
            EXPECT_EQ(ReadTextFile(path), content);
        }
    }
    std::filesystem::remove(path);
    return true;
}
