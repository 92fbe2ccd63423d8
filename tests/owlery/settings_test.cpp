#include <orv/owlery/settings.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <orv/base/json_text.hpp>
#include <orv/base/utf8.hpp>
#include <orv/owlery/home.hpp>
#include <orv/platform/fs.hpp>
#include <orv/platform/identity.hpp>
#include <orv/platform/process.hpp>
#include "support/fake_programs.hpp"
#include "support/files.hpp"
#include "support/platform_limits.hpp"
#include "support/test_home.hpp"

namespace orv::owlery {
namespace {

namespace fs = std::filesystem;

using orv::testing::kNoDevZeroOnWindows;
using orv::testing::kNoFifosOnWindows;
using orv::testing::kNoSymlinksOnWindows;
using orv::testing::kOnWindows;
using orv::testing::read_text;
using orv::testing::test_child;
using orv::testing::TestHome;
using orv::testing::write_text;
using Json = nlohmann::ordered_json;

constexpr std::string_view kDefaultFile = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

SyncSettings full_record() {
    SyncSettings settings;
    settings.state = SyncState::RemindLater;
    settings.remote_url = "/srv/git/remote.git";
    settings.last_prompted_ts = "2026-12-01T08:00:00Z";
    settings.remind_after_ts = "2026-12-08T08:00:00Z";
    settings.acked_ts = "2026-11-30T10:11:12Z";
    settings.consecutive_failures = 4294967295u;
    settings.recovered_aborts = 7;
    settings.last_failure_ts = "2026-12-14T11:22:19Z";
    settings.last_failure_reason = "network";
    settings.next_retry_after_ts = "2026-12-14T11:23:19Z";
    return settings;
}

// Names of the top-level members, read without the JSON library (which cannot hold 1e400).
std::vector<std::string> top_level_names_of(const std::string& text) {
    std::vector<std::string> names;
    const auto members = base::object_members_as_written(text);
    for (const auto& member : members.value_or(std::vector<base::MemberAsWritten>{})) {
        names.push_back(member.name);
    }
    return names;
}

std::vector<std::string> top_level_names(const fs::path& file) {
    const Json document = Json::parse(read_text(file));
    std::vector<std::string> names;
    for (const auto& item : document.items()) {
        names.push_back(item.key());
    }
    return names;
}

// A private home with helpers for the settings file in it.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(home_.home()); }
    fs::path file() const { return home_.home() / "settings.json"; }
    void store(std::string_view text) const { write_text(file(), text); }
    std::string stored() const { return read_text(file()); }

    TestHome home_;
};

TEST_F(SettingsTest, StateTextsRoundTrip) {
    const std::pair<SyncState, std::string_view> cases[] = {
        {SyncState::Unset, "unset"},       {SyncState::Enabled, "enabled"},
        {SyncState::Declined, "declined"}, {SyncState::RemindLater, "remind-later"},
        {SyncState::Failing, "failing"},
    };
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(sync_state_text(state), text);
        EXPECT_EQ(sync_state_from_text(text), state);
    }
    EXPECT_EQ(sync_state_from_text("Enabled"), std::nullopt);
    EXPECT_EQ(sync_state_from_text("remind_later"), std::nullopt);
}

TEST_F(SettingsTest, PathIsSettingsJsonInTheHome) {
    EXPECT_EQ(sync_settings_path(), file());
}

TEST_F(SettingsTest, MissingFileLoadsDefaultAndReadsAsNothing) {
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_EQ(read_stored_sync_settings(), std::nullopt);
}

TEST(SettingsStoreTest, DefaultRecordSavedIntoEmptyHomeIsPinned) {
    TestHome home;  // the home does not exist yet: the save makes it
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_EQ(read_text(home.home() / "settings.json"), kDefaultFile);
}

TEST_F(SettingsTest, SavedRecordLoadsBackAndSavesToIdenticalBytes) {
    const SyncSettings settings = full_record();
    ASSERT_TRUE(save_sync_settings(settings).has_value());
    const std::string first = stored();

    EXPECT_EQ(load_sync_settings(), settings);
    EXPECT_EQ(read_stored_sync_settings(), settings);

    ASSERT_TRUE(save_sync_settings(settings).has_value());
    EXPECT_EQ(stored(), first);
}

TEST_F(SettingsTest, SaveLeavesNoTemporaryFileBehind) {
    store(R"({"other": 1})");
    ASSERT_TRUE(save_sync_settings(full_record()).has_value());

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.home())) {
        names.insert(entry.path().filename().string());
    }
    // The lock file stays: it is not the lock, only what the lock is taken on.
    EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

struct LoadCase {
    const char* name;
    std::string text;
};

// Each file names a remote and state "enabled" where it can, so a partly kept record would show.
TEST_F(SettingsTest, DamagedFilesLoadAsTheWholeDefaultRecord) {
    const LoadCase cases[] = {
        {"empty file", ""},
        {"not UTF-8", "{\"sync\": {\"state\": \"enabled\", \"remote_url\": \"r\xFF\"}}"},
        {"not JSON", "sync = enabled"},
        {"truncated", R"({"sync": {"state": "enabled", "remote_url": "r")"},
        {"array at top", R"([{"sync": {"state": "enabled"}}])"},
        {"string at top", R"("enabled")"},
        {"no sync member", R"({"state": "enabled", "remote_url": "r"})"},
        {"sync null", R"({"sync": null})"},
        {"sync text", R"({"sync": "enabled"})"},
        {"unknown state", R"({"sync": {"state": "on", "remote_url": "r"}})"},
        {"state in capitals", R"({"sync": {"state": "Enabled", "remote_url": "r"}})"},
        {"state not text", R"({"sync": {"state": 1, "remote_url": "r"}})"},
        {"state null", R"({"sync": {"state": null, "remote_url": "r"}})"},
        {"negative counter",
         R"({"sync": {"state": "enabled", "remote_url": "r", "consecutive_failures": -1}})"},
        {"counter too large",
         R"({"sync": {"state": "enabled", "remote_url": "r", "consecutive_failures": 4294967296}})"},
        {"fractional counter",
         R"({"sync": {"state": "enabled", "remote_url": "r", "consecutive_failures": 1.5}})"},
        {"counter written as float",
         R"({"sync": {"state": "enabled", "remote_url": "r", "recovered_aborts": 1.0}})"},
        {"counter as text",
         R"({"sync": {"state": "enabled", "remote_url": "r", "recovered_aborts": "3"}})"},
        {"counter null",
         R"({"sync": {"state": "enabled", "remote_url": "r", "recovered_aborts": null}})"},
        {"optional as number", R"({"sync": {"state": "enabled", "remote_url": 5}})"},
        {"optional as object",
         R"({"sync": {"state": "enabled", "remote_url": "r", "acked_ts": {}}})"},
        {"array of eleven",
         R"({"sync": ["enabled", "r", null, null, null, 0, 0, null, null, null, null]})"},
        {"bad element in array", R"({"sync": ["enabled", "r", null, null, null, -1]})"},
        {"duplicate keeps the bad last value",
         R"({"sync": {"state": "enabled", "remote_url": "r", "state": "bogus"}})"},
    };
    for (const auto& c : cases) {
        store(c.text);
        EXPECT_EQ(load_sync_settings(), SyncSettings{}) << c.name;
        EXPECT_EQ(read_stored_sync_settings(), std::nullopt) << c.name;
    }
}

struct AcceptCase {
    const char* name;
    std::string text;
    SyncSettings expected;
};

TEST_F(SettingsTest, AcceptedFormsLoad) {
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    SyncSettings enabled_remote = enabled;
    enabled_remote.remote_url = "r";
    SyncSettings limits;
    limits.consecutive_failures = 4294967295u;
    limits.recovered_aborts = 0;
    SyncSettings full = full_record();

    const AcceptCase cases[] = {
        {"state only", R"({"sync": {"state": "enabled"}})", enabled},
        {"empty object", R"({"sync": {}})", SyncSettings{}},
        {"null optional", R"({"sync": {"state": "enabled", "remote_url": null}})", enabled},
        {"unknown members ignored",
         R"({"sync": {"future": [1, {"x": -1.5}], "state": "enabled", "remote_url": "r"}})",
         enabled_remote},
        {"counter limits",
         R"({"sync": {"consecutive_failures": 4294967295, "recovered_aborts": 0}})", limits},
        {"negative zero counts as zero", R"({"sync": {"recovered_aborts": -0}})", SyncSettings{}},
        {"short array", R"({"sync": ["enabled", "r"]})", enabled_remote},
        {"empty array", R"({"sync": []})", SyncSettings{}},
        {"full array",
         R"({"sync": ["remind-later", "/srv/git/remote.git", "2026-12-01T08:00:00Z",
                      "2026-12-08T08:00:00Z", "2026-11-30T10:11:12Z", 4294967295, 7,
                      "2026-12-14T11:22:19Z", "network", "2026-12-14T11:23:19Z"]})",
         full},
        {"last duplicate member wins",
         R"({"sync": {"state": "declined", "remote_url": "r", "state": "enabled"}})",
         enabled_remote},
        {"last duplicate sync wins",
         R"({"sync": {"state": "declined"}, "sync": {"state": "enabled"}})", enabled},
        {"other members around sync",
         R"({"a": [1, 2], "sync": {"state": "enabled", "remote_url": "r"}, "b": null})",
         enabled_remote},
    };
    for (const auto& c : cases) {
        store(c.text);
        EXPECT_EQ(load_sync_settings(), c.expected) << c.name;
        EXPECT_EQ(read_stored_sync_settings(), c.expected) << c.name;
    }
}

TEST_F(SettingsTest, UnknownSyncMembersAreGoneAfterSave) {
    store(R"({"sync": {"state": "enabled", "future": true}})");
    ASSERT_TRUE(save_sync_settings(load_sync_settings()).has_value());

    const Json sync = Json::parse(stored())["sync"];
    EXPECT_FALSE(sync.contains("future"));
    EXPECT_EQ(sync["state"], "enabled");
}

TEST_F(SettingsTest, OtherTopLevelMembersKeepTheirPlacesAndValues) {
    store(R"({"editor": {"font": "mono", "sizes": [10, 12]}})");

    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_EQ(top_level_names(file()), (std::vector<std::string>{"editor", "sync"}));

    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    ASSERT_TRUE(save_sync_settings(enabled).has_value());
    EXPECT_EQ(top_level_names(file()), (std::vector<std::string>{"editor", "sync"}));
    EXPECT_EQ(load_sync_settings(), enabled);
    EXPECT_EQ(Json::parse(stored())["editor"],
              Json::parse(R"({"font": "mono", "sizes": [10, 12]})"));
    EXPECT_TRUE(
        stored().starts_with("{\n  \"editor\": {\n    \"font\": \"mono\",\n"
                             "    \"sizes\": [\n      10,\n      12\n    ]\n  },\n"));
}

TEST_F(SettingsTest, ExistingSyncMemberKeepsItsPlace) {
    store(R"({"first": 1, "sync": {"state": "declined"}, "last": "x"})");
    ASSERT_TRUE(save_sync_settings(full_record()).has_value());

    EXPECT_EQ(top_level_names(file()), (std::vector<std::string>{"first", "sync", "last"}));
    EXPECT_EQ(load_sync_settings(), full_record());
}

TEST_F(SettingsTest, UnusableFilesHoldOnlySyncAfterSave) {
    const LoadCase cases[] = {
        {"array", R"([1, 2, {"sync": 1}])"},
        {"not JSON", "editor = mono"},
        {"number", "42"},
        {"null", "null"},
        {"not UTF-8", "{\"editor\": \"\xFF\"}"},
    };
    for (const auto& c : cases) {
        store(c.text);
        ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value()) << c.name;
        EXPECT_EQ(stored(), kDefaultFile) << c.name;
    }
}

TEST_F(SettingsTest, TimestampsThatAreNotInstantsSurviveUnchanged) {
    SyncSettings settings;
    settings.last_prompted_ts = "yesterday, roughly";
    settings.remind_after_ts = "2026-13-45T99:99:99+25:00";
    settings.acked_ts = "";
    settings.next_retry_after_ts = "2026-12-14 11:22:19.5";
    ASSERT_TRUE(save_sync_settings(settings).has_value());

    EXPECT_NE(stored().find(R"("remind_after_ts": "2026-13-45T99:99:99+25:00",)"),
              std::string::npos);
    EXPECT_EQ(load_sync_settings(), settings);
}

TEST_F(SettingsTest, StringsAreEscapedMinimally) {
    SyncSettings settings;
    settings.remote_url = "a\"b\\c\nd\x01/\xC3\xA9\b\f\r\t\x1F";
    ASSERT_TRUE(save_sync_settings(settings).has_value());

    EXPECT_NE(stored().find(R"("remote_url": "a\"b\\c\nd\u0001/)"
                            "\xC3\xA9"
                            R"(\b\f\r\t\u001f",)"),
              std::string::npos)
        << stored();
    EXPECT_EQ(load_sync_settings(), settings);
}

// Text that is not UTF-8 cannot be written as JSON: the save fails and the file stays as it was.
TEST_F(SettingsTest, RecordThatIsNotTextFailsTheSaveAndWritesNothing) {
    store(R"({"keep": true})");
    SyncSettings settings;
    settings.remote_url = "r\xFF";

    auto saved = save_sync_settings(settings);

    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().detail.empty());
    EXPECT_EQ(stored(), R"({"keep": true})");
}

TEST_F(SettingsTest, SymlinkedFileIsFollowedAndTheLinkSurvives) {
    if (kOnWindows) {
        GTEST_SKIP() << kNoSymlinksOnWindows;
    }
    const fs::path real = home_.root() / "dotfiles" / "orv-settings.json";
    fs::create_directories(real.parent_path());
    write_text(real, R"({"keep": true})");
    fs::create_symlink(real, file());

    ASSERT_TRUE(save_sync_settings(full_record()).has_value());

    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(fs::read_symlink(file()), real);
    EXPECT_EQ(top_level_names(real), (std::vector<std::string>{"keep", "sync"}));
    EXPECT_EQ(load_sync_settings(), full_record());
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()),
              1);
}

// A file that is there but cannot be read must not be replaced by one holding only "sync":
// that would drop every other member the user keeps in it.
TEST_F(SettingsTest, UnreadableFileFailsTheSaveAndIsLeftAlone) {
    fs::create_directory(file());
    write_text(file() / "inside", "x");

    EXPECT_FALSE(save_sync_settings(SyncSettings{}).has_value());

    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(read_text(file() / "inside"), "x");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(SettingsTest, NoReadPermissionFailsTheSaveAndIsLeftAlone) {
    const std::string original = R"({"keep": true, "sync": {"state": "enabled"}})";
    store(original);
    fs::permissions(file(), fs::perms::none);
    if (read_text(file()) == original) {
        fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
        GTEST_SKIP() << "permissions do not stop reads here (running as root)";
    }

    EXPECT_FALSE(save_sync_settings(SyncSettings{}).has_value());

    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(stored(), original);
}

}  // namespace
}  // namespace orv::owlery

namespace orv::owlery {
namespace {

// ---- damaged and hostile files ----------------------------------------------------------------

// Text that is no JSON object (whatever its size or depth) loads as the default record, and a
// save replaces it with a file holding only "sync".
TEST_F(SettingsTest, NonObjectTextLoadsAsDefaultAndIsReplacedOnSave) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"arrays nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']')},
        {"NUL byte after a valid object",
         std::string(R"({"keep":1,"sync":{"state":"enabled"}})") + '\0' + "other text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.text);
        EXPECT_EQ(load_sync_settings(), SyncSettings{});
        ASSERT_TRUE(save_sync_settings(full_record()).has_value());
        EXPECT_EQ(top_level_names(file()), std::vector<std::string>{"sync"});
        EXPECT_EQ(load_sync_settings(), full_record());
    }
}

// The reader's bounds limit what is parsed (the "sync" member), never what is kept: a valid file
// whose other members are nested deep or are large loads its "sync" member, and a save keeps
// every other member as written.
TEST_F(SettingsTest, DeepAndLargeMembersAreKeptAndSyncStillLoads) {
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    enabled.remote_url = "r";
    const std::string sync = R"("sync": {"state": "enabled", "remote_url": "r"})";
    struct Case {
        const char* name;
        std::string member;  // "name": value, as written
    };
    const Case cases[] = {
        {"nested 600 deep", R"("deep": )" + std::string(600, '[') + "1" + std::string(600, ']')},
        {"nested 100,000 deep",
         R"("deeper": )" + std::string(100000, '[') + std::string(100000, ']')},
        {"over 8 MiB", R"("pad": ")" + std::string(9 << 20, 'x') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store("{" + sync + ", " + c.member + "}");
        const auto before = base::object_members_as_written(stored());
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(load_sync_settings(), enabled);

        ASSERT_TRUE(save_sync_settings(full_record()).has_value());
        const auto after = base::object_members_as_written(stored());
        ASSERT_TRUE(after.has_value());
        ASSERT_EQ(after->size(), 2u);
        EXPECT_EQ((*after)[1].name, (*before)[1].name);
        // As written, less the layout: the same tokens in the same order.
        std::string kept = (*after)[1].value;
        std::erase_if(kept, [](char ch) { return ch == ' ' || ch == '\n'; });
        EXPECT_TRUE(kept == (*before)[1].value) << kept.substr(0, 80);
        EXPECT_EQ(load_sync_settings(), full_record());
    }
}

// A "sync" member beyond the reader's bounds is not read (the default record loads), but the
// save still keeps every other member.
TEST_F(SettingsTest, TooDeepSyncMemberLoadsAsDefaultOthersStay) {
    store(R"({"keep": 1, "sync": {"state": "enabled", "x": )" + std::string(600, '[') +
          std::string(600, ']') + "}}");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(full_record()).has_value());
    EXPECT_EQ(top_level_names(file()), (std::vector<std::string>{"keep", "sync"}));
    EXPECT_EQ(load_sync_settings(), full_record());
}

// A file too large to be read whole is never replaced: it loads as the default record, and a
// save fails, naming it, and leaves it as it is.
TEST_F(SettingsTest, FileTooLargeToReadFailsTheSaveAndIsLeftAlone) {
    store(R"({"sync": {"state": "enabled"}})");
    const std::uintmax_t size = std::uintmax_t{257} << 20;
    fs::resize_file(file(), size);  // sparse where the file system allows

    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    auto saved = save_sync_settings(full_record());
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message().find(file().filename().string()), std::string::npos)
        << saved.error().message();
    EXPECT_EQ(fs::file_size(file()), size);
    fs::remove(file());
}

// A settings.json its owner made read-only is left as it is: the save fails with the permission
// error, naming the file. The owner's write bit decides, so this holds for root too.
TEST_F(SettingsTest, ReadOnlyFileFailsWithPermissionAndIsLeftAlone) {
    const std::string original = R"({"keep": true, "sync": {"state": "enabled"}})";
    store(original);
    fs::permissions(file(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    auto saved = save_sync_settings(full_record());
    auto updated = update_stored_sync_settings([](SyncSettings& s) { s.recovered_aborts = 3; });

    for (const auto& result : {saved, updated}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, std::make_error_code(std::errc::permission_denied));
        const std::string message = result.error().message();
        EXPECT_NE(message.find(platform::path_to_utf8_lossy(file())), std::string::npos) << message;
        EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
    }
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::owner_write, fs::perms::none);
    fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add);
}

// A FIFO would block a reader until someone writes to it; the sync loads the settings after every
// commit, so that would hang every commit for good.
TEST_F(SettingsTest, FifoLoadsAsDefaultAndIsReplacedOnSave) {
#ifdef _WIN32
    GTEST_SKIP() << kNoFifosOnWindows;
#else
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
#endif
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(full_record()).has_value());
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(load_sync_settings(), full_record());
}

// An endless device behind a link: reading it would fill memory. Nothing may be written to it
// either, so the save refuses instead of following the link.
TEST_F(SettingsTest, LinkToADeviceLoadsAsDefaultNeverWrittenThrough) {
    if (kOnWindows) {
        GTEST_SKIP() << kNoDevZeroOnWindows;
    }
    fs::create_symlink("/dev/zero", file());
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(save_sync_settings(full_record()).has_value());
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// Numbers of the user's other members are written back as they were written, even where the
// reader could only approximate them.
TEST_F(SettingsTest, NumbersOfOtherMembersSurviveASaveExactly) {
    const char* const numbers[] = {
        "123456789012345678901234567890",
        "-9223372036854775809",
        "18446744073709551616",
        "-0",
        "1e400",
        "-1E-400",
        "0.1",
        "1.0",
        "1E5",
        "3.141592653589793238462643383279",
    };
    for (const char* number : numbers) {
        SCOPED_TRACE(number);
        store(std::string(R"({"n": )") + number + R"(, "list": [)" + number +
              R"(], "deep": {"x": )" + number + "}}");
        ASSERT_TRUE(save_sync_settings(full_record()).has_value());
        const std::string text = stored();
        EXPECT_NE(text.find(std::string("\"n\": ") + number + ",\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\n    ") + number + "\n  ],"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\"x\": ") + number + "\n"), std::string::npos) << text;
        EXPECT_EQ(top_level_names_of(text),
                  (std::vector<std::string>{"n", "list", "deep", "sync"}));
        EXPECT_EQ(load_sync_settings(), full_record());
    }
}

// A value the reader cannot hold elsewhere in the file does not make the file unusable.
TEST_F(SettingsTest, HugeNumberElsewhereDoesNotHideTheSyncMember) {
    store(R"({"n": 1e400, "sync": {"state": "enabled", "remote_url": "r"}})");
    SyncSettings expected;
    expected.state = SyncState::Enabled;
    expected.remote_url = "r";
    EXPECT_EQ(load_sync_settings(), expected);
}

}  // namespace
}  // namespace orv::owlery

namespace orv::owlery {
namespace {

// ---- who may read it --------------------------------------------------------------------------

// The remote's URL may carry a password: a saved settings.json is readable and writable by its
// owner only, whether the save made it or replaced one that others could read.
TEST_F(SettingsTest, SavedFileIsForItsOwnerOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files take the access rules of their directory; there are no modes";
#else
    const auto mode = [&] { return fs::status(file()).permissions() & fs::perms::all; };
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    ASSERT_TRUE(save_sync_settings(full_record()).has_value());
    EXPECT_EQ(mode(), owner_only);

    for (const fs::perms before :
         {fs::perms(0644), fs::perms(0640), fs::perms(0666), fs::perms(0600)}) {
        SCOPED_TRACE(static_cast<int>(before));
        fs::permissions(file(), before);
        ASSERT_TRUE(save_sync_settings(full_record()).has_value());
        EXPECT_EQ(mode(), owner_only);
    }
#endif
}

// A save killed between writing its temporary file and renaming it leaves that file behind. A
// later save removes it once its writer is gone, and never the file of a writer still at work.
TEST_F(SettingsTest, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
    const auto identity_as_name = [](std::string identity) {
        std::replace(identity.begin(), identity.end(), ':', '-');
        return identity;
    };
    auto live = platform::start_process(test_child({"sleep", "60000"}));
    ASSERT_TRUE(live.has_value());
    const auto live_identity = platform::running_process_identity(platform::process_id(*live));
    ASSERT_TRUE(live_identity.has_value());
    std::string ended_identity;
    {
        auto ended = platform::start_process(test_child({"sleep", "60000"}));
        ASSERT_TRUE(ended.has_value());
        const auto identity = platform::running_process_identity(platform::process_id(*ended));
        ASSERT_TRUE(identity.has_value());
        ended_identity = *identity;
        platform::end_process_tree(*ended);
        (void)platform::wait_for_exit(*ended);
    }  // reaped here: its identity names no process now

    const std::string prefix = "settings.json.tmp-";
    const std::string of_live = prefix + identity_as_name(*live_identity) + "-1";
    const std::string of_ended = prefix + identity_as_name(ended_identity) + "-2";
    const std::string of_this = prefix + identity_as_name(platform::own_process_identity()) + "-3";
    // Named by an earlier form, by the process id alone: no process has this id.
    const std::string of_no_process = prefix + "2147483646-4";
    const std::string not_ours = prefix + "notes";
    for (const std::string& name : {of_live, of_ended, of_this, of_no_process, not_ours}) {
        write_text(home_.home() / name, std::string(1000, 'x'));
    }

    ASSERT_TRUE(save_sync_settings(full_record()).has_value());

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.home())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.json.lock", of_live, of_this,
                                            not_ours}));
    platform::end_process_tree(*live);
    (void)platform::wait_for_exit(*live);
}

}  // namespace
}  // namespace orv::owlery
