#include <orv/cli/report.hpp>

#include <iostream>

#include <orv/base/utf8.hpp>
#include <orv/cli/words.hpp>

namespace orv::cli {

void Report::line(std::string_view text) {
    said.push_back({Stream::Out, std::string(text) + "\n"});
}

void Report::out(std::string_view text) {
    said.push_back({Stream::Out, std::string(text)});
}

void Report::fail(std::string_view message, int status) {
    said.push_back({Stream::Err, "orv: " + without_secrets(base::trim_end(message)) + "\n"});
    code = status;
}

void Report::note(std::string_view text) {
    said.push_back({Stream::Err, std::string(text)});
}

std::string Report::text_on(Stream stream) const {
    std::string text;
    for (const Said& piece : said) {
        if (piece.stream == stream) {
            text += piece.text;
        }
    }
    return text;
}

Report failed(const Failure& failure, const Options& options) {
    if (options.json) {
        nlohmann::ordered_json json = json_head();
        json["error"] = {{"code", failure.code},
                         {"message", without_secrets(base::trim_end(failure.message))}};
        if (!failure.usage.empty()) {
            json["error"]["usage"] = std::string(base::trim_end(failure.usage));
        }
        return json_report(json, failure.status);
    }
    Report report;
    report.fail(failure.message, failure.status);
    if (!failure.usage.empty()) {
        const std::string help =
            failure.command.empty() ? "orv help" : "orv help " + failure.command;
        report.note(failure.usage + "Run `" + help + "` for more.\n");
    }
    return report;
}

Report json_report(const nlohmann::ordered_json& json, int status) {
    Report report;
    // Text that is not UTF-8 (a file's name, git's words) is written with U+FFFD in its place
    // rather than ending the program.
    report.line(json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    report.code = status;
    return report;
}

nlohmann::ordered_json json_head() {
    return nlohmann::ordered_json{{"schema", 1}};
}

int print(const Report& report) {
    for (const Said& piece : report.said) {
        (piece.stream == Stream::Out ? std::cout : std::cerr) << piece.text;
    }
    return report.code;
}

}  // namespace orv::cli
