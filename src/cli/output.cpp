#include <orv/cli/output.hpp>

#include <cstdio>
#include <iostream>

#include <orv/platform/pager.hpp>

namespace orv::cli {
namespace {

std::optional<std::string> set_to_text(const platform::EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

}  // namespace

std::optional<ColourWhen> colour_when_from(std::string_view text) {
    if (text == "auto") {
        return ColourWhen::Auto;
    }
    if (text == "always" || text == "true") {
        return ColourWhen::Always;
    }
    if (text == "never" || text == "false") {
        return ColourWhen::Never;
    }
    return std::nullopt;
}

bool use_colour(ColourWhen when, bool stdout_terminal, const platform::EnvLookup& env) {
    switch (when) {
        case ColourWhen::Always:
            return true;
        case ColourWhen::Never:
            return false;
        case ColourWhen::Auto:
            break;
    }
    if (!stdout_terminal) {
        return false;
    }
    // https://no-color.org: set to anything but empty text, it turns colour off.
    if (const auto no_colour = set_to_text(env, "NO_COLOR"); no_colour && !no_colour->empty()) {
        return false;
    }
    return set_to_text(env, "TERM").value_or("") != "dumb";
}

std::optional<std::string> pager_command(const platform::EnvLookup& env) {
    std::optional<std::string> chosen = set_to_text(env, "ORV_PAGER");
    if (!chosen) {
        chosen = set_to_text(env, "PAGER");
    }
    if (!chosen) {
        return "less -FRX";
    }
    if (chosen->find_first_not_of(" \t") == std::string::npos || *chosen == "cat") {
        return std::nullopt;
    }
    return chosen;
}

std::vector<std::pair<std::string, std::string>> pager_env(const platform::EnvLookup& env) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!set_to_text(env, "LESS")) {
        extra.emplace_back("LESS", "FRX");
    }
    if (!set_to_text(env, "LV")) {
        extra.emplace_back("LV", "-c");
    }
    return extra;
}

int print_through(const Report& report, const std::optional<std::string>& pager) {
    const std::string out = report.text_on(Stream::Out);
    if (!pager || out.empty()) {
        return print(report);
    }
    std::cerr << report.text_on(Stream::Err);
    std::cerr.flush();
    std::cout.flush();
    std::fflush(stdout);
    if (platform::show_in_pager(*pager, out, pager_env(platform::read_env))) {
        return report.code;
    }
    std::cout << out;
    return report.code;
}

std::string paint(std::string_view text, Paint paint, bool colour) {
    if (!colour) {
        return std::string(text);
    }
    std::string_view code;
    switch (paint) {
        case Paint::Commit:
            code = "\x1b[33m";
            break;
        case Paint::Header:
            code = "\x1b[1m";
            break;
        case Paint::Hunk:
            code = "\x1b[36m";
            break;
        case Paint::Added:
            code = "\x1b[32m";
            break;
        case Paint::Removed:
            code = "\x1b[31m";
            break;
    }
    return std::string(code) + std::string(text) + "\x1b[m";
}

}  // namespace orv::cli
