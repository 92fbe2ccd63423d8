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

Report failed(const Failure& failure) {
    Report report;
    report.fail(failure.message);
    return report;
}

Report json_report(const nlohmann::ordered_json& json, int status) {
    Report report;
    report.line(json.dump(2));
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
