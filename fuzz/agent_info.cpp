// The agent info record's JSON form on arbitrary bytes, both ways:
// - reading the bytes as info.json text never crashes; a record it gives writes back to text that
//   reads as the same record, and that text is the writer's compact form (writing it again after
//   reading changes no byte);
// - a record made of texts cut from the bytes writes exactly when every text is valid UTF-8, and
//   what it writes reads back as the same record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <orv/base/json_text.hpp>
#include <orv/base/utf8.hpp>
#include <orv/types/agent_info.hpp>
#include "support/check.hpp"

namespace {

using orv::fuzz::require;
using orv::types::MachineHistoryEntry;
using orv::types::ProjectHistoryEntry;
using orv::types::TrackedAgentInfo;

void check_written_form(const TrackedAgentInfo& info, const std::string& text) {
    require(orv::types::agent_info_from_json_text(text) == info, "the written text reads back");
    const auto parsed = orv::base::parse_json_strictly(text);
    require(parsed.has_value() && parsed->is_object(), "the written text is a strict object");
    require(parsed->size() == (info.last_project_name ? 6u : 5u),
            "last_project_name is written only when present");
    require(parsed->dump(-1, ' ', false) == text, "the written text is compact");
}

class RecordMaker {
  public:
    explicit RecordMaker(FuzzedDataProvider& bytes) : bytes_(bytes) {}

    TrackedAgentInfo make() {
        TrackedAgentInfo info;
        info.agent_id = text();
        info.last_started = text();
        info.last_machine_name = text();
        if (bytes_.ConsumeBool()) {
            info.last_project_name = text();
        }
        for (auto n = bytes_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
            info.machine_history.push_back({text(), text(), text()});
        }
        for (auto n = bytes_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
            info.project_history.push_back({text(), text(), text(), text()});
        }
        return info;
    }

    bool all_valid_utf8() const { return all_valid_; }

  private:
    std::string text() {
        std::string piece = bytes_.ConsumeRandomLengthString(48);
        all_valid_ = all_valid_ && orv::base::is_valid_utf8(piece);
        return piece;
    }

    FuzzedDataProvider& bytes_;
    bool all_valid_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto info = orv::types::agent_info_from_json_text(text)) {
        const auto written = orv::types::to_json_text(*info);
        require(written.has_value(), "a record that was read writes");
        check_written_form(*info, *written);
    }

    FuzzedDataProvider bytes(data, size);
    RecordMaker maker(bytes);
    const TrackedAgentInfo made = maker.make();
    const auto written = orv::types::to_json_text(made);
    require(written.has_value() == maker.all_valid_utf8(),
            "a record writes exactly when all its text is UTF-8");
    if (written) {
        check_written_form(made, *written);
    }
    return 0;
}
