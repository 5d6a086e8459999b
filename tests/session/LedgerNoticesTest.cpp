// The window's word for ledger records set aside: a rebuild of the ledger's
// index (as a lookup runs it) that meets records it cannot index sets them
// aside, and the next frame says so on the status line, once. Private
// per-user folders.
#include "session/LedgerNotices.h"

#include "ledger/LedgerIndex.h"
#include "model/UIState.h"
#include "support/ProjectFixtures.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(LedgerNotices, ARecordSetAsideIsSaidOnceOnTheStatusLine) {
    ScopedUserFolders user;
    LedgerForgetIndexCache();
    TakeSetAsideRecords();  // what earlier tests of this run left
    const std::string records = user.appData() + "/Prints/records/2026/12";
    fs::create_directories(records);
    const auto write = [&](char c, const std::string& hash) {
        const std::string id(32, c);
        ASSERT_TRUE(WriteTextFile(records + "/" + id + ".json",
                                  "{\"printId\":\"" + id + "\",\"createdUTC\":\"2026-12-13T10:00:00Z\",\"outputHash\":\"" +
                                      hash + "\"}"));
    };
    const struct {
        const char* name;
        std::vector<char> damaged;
        std::string said;
    } cases[] = {
        {"none damaged", {}, ""},
        {"one damaged", {'b'}, "A damaged ledger record was set aside as " + std::string(32, 'b') + ".json.quarantined"},
        {"two damaged", {'c', 'd'},
         "2 damaged ledger records were set aside as " + std::string(32, 'c') + ".json.quarantined and others"},
    };
    write('a', "0123456789abcdef");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (char id : c.damaged) write(id, "12\\t34");
        testing::internal::CaptureStdout();
        EXPECT_GE(LedgerRebuildIndex(), 1);
        testing::internal::GetCapturedStdout();
        gUIState.project.statusText.clear();
        ServeSetAsideRecords(gUIState);
        EXPECT_EQ(gUIState.project.statusText, c.said);
        // Said once: the next frame has nothing more to say.
        gUIState.project.statusText.clear();
        ServeSetAsideRecords(gUIState);
        EXPECT_EQ(gUIState.project.statusText, "");
    }
    LedgerForgetIndexCache();
}
