#include "ui/Fonts.h"

#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kDebianFonts[][2] = {
    {"Roboto-Regular", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf"},
    {"Roboto-Medium", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf"},
    {"Roboto-Bold", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"},
    {"fa-solid-900", "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf"},
};

// A program folder with "Fonts" holding the named faces.
struct FontFolder {
    ScopedTempDir dir{"qf-fonts"};
    bool Fill(std::initializer_list<std::string> names) {
        fs::create_directories(dir.path() / "Fonts");
        for (const std::string& name : names) {
            for (const auto& entry : kDebianFonts) {
                if (name != entry[0])
                    continue;
                std::error_code ec;
                if (!fs::copy_file(entry[1], dir.path() / "Fonts" / (name + ".ttf"), ec))
                    return false;
            }
        }
        return true;
    }
};

// Chooses every preset in turn, baking each row between frames as the frame
// loop does, and comes back to the start-up preset.
void BuildEveryRow(UIState& ui) {
    for (FontSizePreset p : {FontSizePreset::Small, FontSizePreset::Large, FontSizePreset::Medium}) {
        ApplyFontPreset(ui, p);
        BuildWantedFontRows(ui);
    }
}

struct FontsTest : ::testing::Test {
    UIState ui;
    // No system font folder holds a font unless a test says so.
    ScopedUserFolders user;
    ScopedTempDir noFonts{"qf-no-fonts"};
    FontsTest() { user.Set("XDG_DATA_DIRS", noFonts.str()); }
    void SetUp() override {
        ImGui::CreateContext();
        gFonts = UIFonts{};
    }
    void TearDown() override {
        ImGui::DestroyContext();
        gFonts = UIFonts{};
    }
};

TEST_F(FontsTest, FindFontFileSkipsMissingFilesAndFolders) {
    FontFolder folder;
    fs::create_directories(folder.dir.path() / "Fonts" / "Roboto-Medium.ttf");
    EXPECT_EQ(FindFontFile(folder.dir.str(), "Roboto-Regular"), "");
    EXPECT_EQ(FindFontFile(folder.dir.str(), "Roboto-Medium"), "") << "a folder is not a font";
    if (!folder.Fill({"Roboto-Regular"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    EXPECT_EQ(FindFontFile(folder.dir.str(), "Roboto-Regular"), folder.dir.str() + "/Fonts/Roboto-Regular.ttf");
}

// A program copied to a folder of its own, without "Fonts" beside it, draws
// with the fonts the system's packages installed, and says which files it
// took and which it went without; a user's own font folder comes first.
TEST_F(FontsTest, AProgramWithoutItsFontsFolderFindsTheSystemFonts) {
    for (const auto& entry : kDebianFonts)
        if (!fs::exists(entry[1]))
            GTEST_SKIP() << entry[1] << " is not installed (fonts-roboto-unhinted, fonts-font-awesome)";
    ScopedTempDir copied("qf-copied");
    user.Set("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    for (const auto& entry : kDebianFonts)
        EXPECT_EQ(FindFontFile(copied.str(), entry[0]), entry[1]) << entry[0];
    EXPECT_EQ(FindFontFile(copied.str(), "qf_logo"), "") << "the logo font is the program's own";
    const fs::path mine = fs::path(user.root()) / "Xdg/fonts/mine/Roboto-Bold.ttf";
    fs::create_directories(mine.parent_path());
    fs::copy_file(kDebianFonts[2][1], mine);
    EXPECT_EQ(FindFontFile(copied.str(), "Roboto-Bold"), mine.string());

    testing::internal::CaptureStdout();
    LoadFonts(copied.str(), 1.0f, ui);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(gFonts.regular[1][FontFace_Body], nullptr) << "Roboto was not loaded";
    EXPECT_TRUE(gFonts.iconsLoaded);
    EXPECT_NE(log.find(std::string("[UI] font Roboto-Regular: ") + kDebianFonts[0][1] + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("[UI] font fa-solid-900: ") + kDebianFonts[3][1] + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[UI] font qf_logo: missing - not in " + copied.str() + "/Fonts\n"), std::string::npos) << log;
}

// The logo font the build draws ("Fonts/qf_logo.ttf" beside the program)
// gives every text face the logo glyph, so the title bar and the launcher
// show the brand with it; without the font the brand is the name alone.
TEST_F(FontsTest, TheLogoFontPutsTheGlyphInEveryFaceAndTheBrand) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    const fs::path program = fs::path(std::string(self, static_cast<size_t>(n))).parent_path().parent_path();
    if (!fs::exists(program / "Fonts/qf_logo.ttf"))
        GTEST_SKIP() << "no logo font beside the program (python3-fontforge makes it at build time)";
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    fs::copy_file(program / "Fonts/qf_logo.ttf", folder.dir.path() / "Fonts/qf_logo.ttf");
    testing::internal::CaptureStdout();
    LoadFonts(folder.dir.str(), 1.0f, ui);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[UI] font qf_logo: " + folder.dir.str() + "/Fonts/qf_logo.ttf\n"), std::string::npos) << log;
    for (ImFont* face : {gFonts.fontSmall, gFonts.fontBody, gFonts.fontEmphasis, gFonts.fontHeading}) {
        ASSERT_NE(face, nullptr);
        const ImFontGlyph* logo = face->FindGlyphNoFallback(0xE400);
        ASSERT_NE(logo, nullptr);
        EXPECT_GT(logo->X1 - logo->X0, 0.5f * face->FontSize) << "the glyph is drawn, not blank";
        EXPECT_STREQ(BrandText(face), "\xEE\x90\x80  Quillfen");
    }
    ImGui::DestroyContext();
    ImGui::CreateContext();
    gFonts = UIFonts{};
    EXPECT_STREQ(BrandText(ImGui::GetIO().Fonts->AddFontDefault()), "Quillfen");
}

TEST_F(FontsTest, NoFontFilesGiveTheBuiltInFontEverywhere) {
    FontFolder folder;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    ASSERT_NE(gFonts.fontBody, nullptr);
    EXPECT_EQ(gFonts.fontSmall, gFonts.fontBody);
    EXPECT_EQ(gFonts.fontEmphasis, gFonts.fontBody);
    EXPECT_EQ(gFonts.fontHeading, gFonts.fontBody);
    EXPECT_EQ(ImGui::GetIO().FontDefault, gFonts.fontBody);
    EXPECT_EQ(gFonts.regular[1][1], nullptr);
    EXPECT_EQ(gFonts.display, nullptr);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
}

TEST_F(FontsTest, MissingBoldLeavesTheBoldTableEmptyAndUsesRegular) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    ui.prefs.boldFonts = true;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    EXPECT_EQ(gFonts.display, nullptr);
    for (auto& row : gFonts.bold)
        for (ImFont* f : row)
            EXPECT_EQ(f, nullptr);
    EXPECT_EQ(gFonts.fontBody, gFonts.regular[1][FontFace_Body]);
    EXPECT_EQ(gFonts.fontHeading, gFonts.regular[1][FontFace_Heading]);
    EXPECT_FLOAT_EQ(gFonts.fontHeading->FontSize, 22.0f);
}

TEST_F(FontsTest, MissingRegularLeavesFacesZeroAndOneNull) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Medium"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    ui.prefs.boldFonts = false;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    // No body face: the built-in font fills all four current slots.
    ASSERT_NE(gFonts.fontBody, nullptr);
    EXPECT_EQ(gFonts.fontBody, ImGui::GetIO().FontDefault);
    EXPECT_EQ(gFonts.fontHeading, gFonts.fontBody);
    EXPECT_EQ(gFonts.fontSmall, gFonts.fontBody);
    BuildEveryRow(ui);
    for (auto& row : gFonts.regular) {
        EXPECT_EQ(row[FontFace_Small], nullptr);
        EXPECT_EQ(row[FontFace_Body], nullptr);
        EXPECT_NE(row[FontFace_Emphasis], nullptr);
    }
}

TEST_F(FontsTest, IconsMergeAtScaledSizeAndNewIconsAreRemapped) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium", "fa-solid-900"}))
        GTEST_SKIP() << "fonts-roboto or fonts-font-awesome is not installed";
    ui.prefs.boldFonts = false;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    ImFont* heading = gFonts.regular[1][FontFace_Heading];
    ASSERT_NE(heading, nullptr);
    const ImFontGlyph* bell = heading->FindGlyphNoFallback(0xF0F3);
    ASSERT_NE(bell, nullptr) << "an icon at its own code point";
    // Every program icon without a glyph of its own is drawn with its stand-in.
    for (int i = 0; i < kIconRemapCount; ++i) {
        const ImFontGlyph* g = heading->FindGlyphNoFallback(kIconRemaps[i].icon);
        EXPECT_NE(g, nullptr) << std::hex << kIconRemaps[i].icon;
    }
    // The icon font is rasterised at 0.78 x the face size: its glyphs are
    // narrower than the same icon in a face built at full size would be.
    EXPECT_LT(bell->Y1 - bell->Y0, 22.0f);
}

TEST_F(FontsTest, ScaledLoadKeepsLogicalSizes) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    LoadFonts(folder.dir.str(), 1.5f, ui);
    EXPECT_FLOAT_EQ(gFonts.regular[1][FontFace_Body]->FontSize, 27.0f);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.0f / 1.5f);
}

// Start-up bakes the rows of the start-up preset only; a preset chosen later
// is baked between frames, the faces already built keep their addresses and
// the icon remap survives the rebuild.
TEST_F(FontsTest, OnlyTheRowsInUseAreBakedAndALaterPresetIsBakedBetweenFrames) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium", "Roboto-Bold", "fa-solid-900"}))
        GTEST_SKIP() << "fonts-roboto or fonts-font-awesome is not installed";
    ui.prefs.boldFonts = true;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // Regular and bold faces of preset 1, and the display face.
    EXPECT_EQ(atlas.Fonts.Size, 9);
    for (int p = 0; p < 3; ++p)
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(gFonts.regular[p][f] != nullptr, p == 1) << p << "," << f;
            EXPECT_EQ(gFonts.bold[p][f] != nullptr, p == 1) << p << "," << f;
        }
    EXPECT_EQ(gFonts.fontBody, gFonts.bold[1][FontFace_Body]);
    EXPECT_FALSE(BuildWantedFontRows(ui)) << "nothing was asked for";

    ImFont* heading1 = gFonts.bold[1][FontFace_Heading];
    const int height1 = atlas.TexHeight;
    ApplyFontPreset(ui, FontSizePreset::Large);
    // Until the row is baked the current fonts stay what they were.
    EXPECT_EQ(gFonts.fontBody, gFonts.bold[1][FontFace_Body]);
    // Inside a frame the atlas is locked: the request waits for the next call.
    atlas.Locked = true;
    EXPECT_FALSE(BuildWantedFontRows(ui));
    atlas.Locked = false;
    ASSERT_TRUE(BuildWantedFontRows(ui));
    EXPECT_FALSE(BuildWantedFontRows(ui));
    EXPECT_EQ(atlas.Fonts.Size, 17);
    ASSERT_NE(gFonts.bold[2][FontFace_Body], nullptr);
    ASSERT_NE(gFonts.regular[2][FontFace_Small], nullptr);
    EXPECT_EQ(gFonts.regular[0][FontFace_Body], nullptr);
    EXPECT_EQ(gFonts.fontBody, gFonts.bold[2][FontFace_Body]);
    EXPECT_EQ(gFonts.fontHeading, gFonts.bold[2][FontFace_Heading]);
    EXPECT_FLOAT_EQ(gFonts.fontHeading->FontSize, 26.0f);
    EXPECT_EQ(ImGui::GetIO().FontDefault, gFonts.fontBody);
    EXPECT_GE(atlas.TexHeight, height1);
    EXPECT_EQ(gFonts.bold[1][FontFace_Heading], heading1);
    for (ImFont* font : {heading1, gFonts.bold[2][FontFace_Heading], gFonts.regular[2][FontFace_Small]})
        for (int i = 0; i < kIconRemapCount; ++i)
            EXPECT_NE(font->FindGlyphNoFallback(kIconRemaps[i].icon), nullptr) << std::hex << kIconRemaps[i].icon;

    // Back to a baked row: nothing to build.
    ApplyFontPreset(ui, FontSizePreset::Medium);
    EXPECT_FALSE(BuildWantedFontRows(ui));
    EXPECT_EQ(gFonts.fontHeading, heading1);
}

// Bold text switched off: only the regular row is baked, and switching bold
// on later bakes the bold row of the preset in use.
TEST_F(FontsTest, BoldRowIsBakedOnlyWhenBoldTextIsOn) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium", "Roboto-Bold"}))
        GTEST_SKIP() << "fonts-roboto is not installed";
    ui.prefs.boldFonts = false;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    EXPECT_EQ(gFonts.bold[1][FontFace_Body], nullptr);
    EXPECT_EQ(gFonts.fontBody, gFonts.regular[1][FontFace_Body]);
    ui.prefs.boldFonts = true;
    ApplyFontPreset(ui, FontSizePreset::Medium);
    EXPECT_EQ(gFonts.fontBody, gFonts.regular[1][FontFace_Body]);
    ASSERT_TRUE(BuildWantedFontRows(ui));
    ASSERT_NE(gFonts.bold[1][FontFace_Body], nullptr);
    EXPECT_EQ(gFonts.fontBody, gFonts.bold[1][FontFace_Body]);
    EXPECT_EQ(gFonts.bold[0][FontFace_Body], nullptr);
}

TEST_F(FontsTest, ApplyFontPresetRules) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* a = atlas->AddFontDefault();
    ImFont* b = atlas->AddFontDefault();
    atlas->Build();
    ui.prefs.boldFonts = false;

    // Clamping.
    ApplyFontPreset(ui, static_cast<FontSizePreset>(9));
    EXPECT_EQ(ui.prefs.fontSizePreset, FontSizePreset::Large);
    ApplyFontPreset(ui, static_cast<FontSizePreset>(-3));
    EXPECT_EQ(ui.prefs.fontSizePreset, FontSizePreset::Small);

    // Only the body face of the row: small keeps the old body.
    gFonts.fontBody = a;
    gFonts.regular[2][FontFace_Body] = b;
    ApplyFontPreset(ui, FontSizePreset::Large);
    EXPECT_EQ(gFonts.fontBody, b);
    EXPECT_EQ(gFonts.fontEmphasis, b);
    EXPECT_EQ(gFonts.fontHeading, b);
    EXPECT_EQ(gFonts.fontSmall, a);
    EXPECT_EQ(ImGui::GetIO().FontDefault, b);

    // An empty row: all four become the body that was current.
    ApplyFontPreset(ui, FontSizePreset::Small);
    EXPECT_EQ(gFonts.fontBody, b);
    EXPECT_EQ(gFonts.fontSmall, b);
    EXPECT_EQ(gFonts.fontEmphasis, b);
    EXPECT_EQ(gFonts.fontHeading, b);
}

} // namespace

// ---- every character the program writes has a glyph -----------------------

namespace {

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The bytes of the string literals of one C++ source, adjacent literals
// joined as the compiler joins them; comments and character literals are
// passed over. Escapes are decoded: \x with its hex digits, \u, \U, octal.
std::vector<std::string> StringLiterals(const std::string& src) {
    std::vector<std::string> literals;
    bool joinNext = false;
    for (size_t i = 0; i < src.size(); ++i) {
        const char c = src[i];
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            i = src.find('\n', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            i = src.find("*/", i + 2);
            if (i == std::string::npos)
                break;
            ++i;
            continue;
        }
        if (c == '\'') {
            for (++i; i < src.size() && src[i] != '\''; ++i)
                if (src[i] == '\\')
                    ++i;
            joinNext = false;
            continue;
        }
        if (c != '"') {
            if (!std::isspace(static_cast<unsigned char>(c)))
                joinNext = false;
            continue;
        }
        std::string bytes;
        for (++i; i < src.size() && src[i] != '"'; ++i) {
            if (src[i] != '\\') {
                bytes += src[i];
                continue;
            }
            const char e = src[++i];
            if (e == 'x' || e == 'u' || e == 'U') {
                const size_t most = e == 'x' ? std::string::npos : e == 'u' ? 4 : 8;
                size_t n = 0;
                uint32_t value = 0;
                while (n < most && i + 1 < src.size() && std::isxdigit(static_cast<unsigned char>(src[i + 1]))) {
                    value = value * 16 + static_cast<uint32_t>(std::stoi(std::string(1, src[++i]), nullptr, 16));
                    ++n;
                }
                if (e == 'x')
                    bytes += static_cast<char>(value);
                else
                    AppendUtf8(bytes, value);
            } else if (e >= '0' && e <= '7') {
                uint32_t value = static_cast<uint32_t>(e - '0');
                for (int n = 0; n < 2 && i + 1 < src.size() && src[i + 1] >= '0' && src[i + 1] <= '7'; ++n)
                    value = value * 8 + static_cast<uint32_t>(src[++i] - '0');
                bytes += static_cast<char>(value);
            } else {
                bytes += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            }
        }
        if (joinNext && !literals.empty())
            literals.back() += bytes;
        else
            literals.push_back(bytes);
        joinNext = true;
    }
    return literals;
}

// The code points of text, or nothing when it is not UTF-8 (binary data
// such as file signatures is never drawn).
std::optional<std::vector<uint32_t>> CodePoints(const std::string& text) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || i + static_cast<size_t>(more) >= text.size() + (more == 0 ? 1 : 0))
            return std::nullopt;
        uint32_t c = more == 0 ? b : b & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((cont & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (cont & 0x3F);
        }
        points.push_back(c);
        i += static_cast<size_t>(more) + 1;
    }
    return points;
}

} // namespace

TEST(SourceStrings, LiteralsAreReadAsTheCompilerReadsThem) {
    const auto literals = StringLiterals(
        "// \"a comment\"\nf(\"Rebuilding\\xE2\\x80\\xA6\", '\"', \"a\" \"b\"); /* \"x\" */ g(\"\\u2192 \\101\\n\");");
    ASSERT_EQ(literals.size(), 3u);
    EXPECT_EQ(literals[0], "Rebuilding\xE2\x80\xA6");
    EXPECT_EQ(literals[1], "ab");
    EXPECT_EQ(literals[2], "\xE2\x86\x92 A\n");
    EXPECT_EQ(CodePoints("\xE2\x80\xA6" "a"), (std::vector<uint32_t>{0x2026, 'a'}));
    EXPECT_EQ(CodePoints("\x89PNG"), std::nullopt);
}

// Every character of every string in the interface's folders is in the
// loaded faces (text and merged icons), so nothing is drawn as "?".
TEST_F(FontsTest, EveryCharacterOfTheProgramsTextsHasAGlyph) {
    FontFolder folder;
    if (!folder.Fill({"Roboto-Regular", "Roboto-Medium", "Roboto-Bold", "fa-solid-900"}))
        GTEST_SKIP() << "fonts-roboto or fonts-font-awesome is not installed";
    const char* sourceDir = std::getenv("QF_SOURCE_DIR");
    const fs::path root = sourceDir && *sourceDir ? sourceDir : ".";
    if (!fs::is_directory(root / "app"))
        GTEST_SKIP() << "QF_SOURCE_DIR does not name the sources";
    ui.prefs.boldFonts = true;
    LoadFonts(folder.dir.str(), 1.0f, ui);
    BuildEveryRow(ui);

    std::map<uint32_t, std::string> wanted; // code point -> a file that writes it
    size_t files = 0;
    for (const char* sub : {"app", "ui", "session", "model", "presets"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / sub)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h")
                continue;
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (const std::string& literal : StringLiterals(src))
                if (const auto points = CodePoints(literal))
                    for (uint32_t c : *points)
                        if (c >= 0x20 && c != 0x7F)
                            wanted.emplace(c, fs::relative(entry.path(), root).string());
        }
    }
    ASSERT_GT(files, 100u);
    EXPECT_TRUE(wanted.count(0x2026)) << "\"\xE2\x80\xA6\" is written by the interface";
    std::map<uint32_t, int> lacking; // code point -> faces without its glyph
    for (auto* table : {&gFonts.regular, &gFonts.bold}) {
        for (const auto& row : *table) {
            for (const ImFont* font : row) {
                ASSERT_NE(font, nullptr);
                for (const auto& entry : wanted) {
                    const uint32_t c = entry.first;
                    const bool found =
                        c <= IM_UNICODE_CODEPOINT_MAX && font->FindGlyphNoFallback(static_cast<ImWchar>(c));
                    // The logo glyph comes from the program's own logo font,
                    // which no Debian package holds.
                    if (!found && c != 0xE400)
                        ++lacking[c];
                }
            }
        }
    }
    for (const auto& [c, faces] : lacking)
        ADD_FAILURE() << "U+" << std::hex << std::uppercase << c << " (written in " << wanted[c] << ") has no glyph in "
                      << std::dec << faces << " of the 24 text faces";
}
