/*
 * Writes the program's manual page in roff from the CLI11 app, so that commands, options and
 * examples follow the help texts. man_page puts the sections in order; append_commands walks the
 * command tree and hands each command to append_command, which adds its heading, description,
 * options and footer. Help text goes through roff_text on its way into the page, while roff
 * requests are added around it as they are. setup_man registers the hidden command that writes the
 * result to standard output or to a named file.
 */
#include <orv/cli/man_page.hpp>

#include <iostream>
#include <memory>
#include <vector>

#include <orv/cli/help.hpp>
#include <orv/cli/report.hpp>
#include <orv/cli/usage.hpp>
#include <orv/platform/fs.hpp>
#include <orv/version.hpp>

namespace orv::cli {
namespace {

// Paragraphs of a help text: blocks between blank lines. A block whose lines start with blanks is
// an example (or a table), each of its lines kept as it is.
struct Block {
    std::vector<std::string> lines;
    bool literal = false;
};

// A blank line ends a block, and so does a change between indented and plain lines: "Examples:"
// followed directly by "  orv watch" gives a prose block and then a literal block holding "orv
// watch". It takes two leading blanks to make a line literal; with one it stays prose.
std::vector<Block> blocks_of(std::string_view text) {
    std::vector<Block> blocks;
    Block current;
    const auto flush = [&] {
        if (!current.lines.empty()) {
            blocks.push_back(std::move(current));
        }
        // A moved-from block is in no state to rely on, so the next one starts from a fresh value.
        current = Block{};
    };
    // The bound includes text.size(), so text that is empty or ends in a newline yields one last
    // empty line, which adds nothing. After the last line start is size + 1 and the loop ends.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const bool literal = line.starts_with("  ");
        if (line.empty() || (!current.lines.empty() && literal != current.literal)) {
            flush();
        }
        if (!line.empty()) {
            // Set after the flush above, which resets it. The two blanks are dropped because .RS
            // indents the block on the page; deeper indentation stays.
            current.literal = literal;
            current.lines.emplace_back(literal ? line.substr(2) : line);
        }
    }
    flush();
    return blocks;
}

void append_blocks(std::string& out, std::string_view text) {
    for (const Block& block : blocks_of(text)) {
        if (block.literal) {
            // The .nf request stops roff from filling, so each example keeps its own line until
            // .fi.
            out += ".PP\n.RS 4\n.nf\n";
            for (const std::string& line : block.lines) {
                out += roff_text(line) + "\n";
            }
            out += ".fi\n.RE\n";
            continue;
        }
        std::string paragraph;
        // Lines are joined before roff_text sees them because it starts each call outside code: a
        // `...` span broken over two lines would otherwise lose its pairing.
        for (const std::string& line : block.lines) {
            paragraph += (paragraph.empty() ? "" : " ") + line;
        }
        out += ".PP\n" + roff_text(paragraph) + "\n";
    }
}

std::string bold(std::string_view text) {
    return "\\fB" + roff_text(text) + "\\fR";
}

// "-m, --message MESSAGE" as the man page's tagged paragraph writes it.
std::string option_tag(const CLI::Option& option) {
    // For example, -m and --message with the value text MESSAGE give \fB\-m\fR, \fB\-\-message\fR
    // \fIMESSAGE\fR.
    std::string tag;
    for (const std::string& name : option.get_snames()) {
        tag += (tag.empty() ? "" : ", ") + bold("-" + name);
    }
    for (const std::string& name : option.get_lnames()) {
        tag += (tag.empty() ? "" : ", ") + bold("--" + name);
    }
    if (option.get_positional()) {
        return "\\fI" + roff_text(option.get_name()) + "\\fR";
    }
    if (takes_value(option) && !option.get_option_text().empty()) {
        tag += " \\fI" + roff_text(option.get_option_text()) + "\\fR";
    }
    return tag;
}

void append_options(std::string& out, const CLI::App& command, bool positionals) {
    // An empty filter returns all of the options. Those with an empty group are hidden from the
    // help and left out here too, as is the help flag.
    for (const CLI::Option* option : command.get_options({})) {
        if (option->get_positional() != positionals || option->get_group().empty() ||
            option == command.get_help_ptr()) {
            continue;
        }
        out += ".TP\n" + option_tag(*option) + "\n" + roff_text(option->get_description()) + "\n";
    }
}

void append_command(std::string& out, const CLI::App& command, const CommandLine& line) {
    for (const std::string& form : usage_forms(command, line)) {
        out += ".SS \"" + roff_text(form) + "\"\n";
        break;  // a group's other forms are its commands' headings
    }
    // The full stop is added here, so a command's description must be written without one.
    out += ".PP\n" + roff_text(command.get_description()) + ".\n";
    append_options(out, command, /*positionals=*/true);
    append_options(out, command, /*positionals=*/false);
    append_blocks(out, command.get_footer());
}

void append_commands(std::string& out, const CLI::App& parent, const CommandLine& line) {
    // With a filter argument, even an empty one, CLI11 returns the subcommands declared; without
    // one it would return those parsed from the line.
    for (const CLI::App* command : parent.get_subcommands({})) {
        if (is_hidden(*command)) {
            continue;
        }
        const bool group = !command->get_subcommands({}).empty();
        // A group that requires a subcommand cannot run by itself, so only its commands are
        // described. One with a minimum of 0 gets an entry of its own, followed by theirs.
        if (!group || !command->get_require_subcommand_min()) {
            append_command(out, *command, line);
        }
        if (group) {
            append_commands(out, *command, line);
        }
    }
}

void append_tagged(std::string& out, std::string_view tag, std::string_view text) {
    out += ".TP\n" + bold(tag) + "\n" + roff_text(text) + "\n";
}

}  // namespace

// Escapes text for roff and turns `code` into bold, so "`orv log`" becomes \fBorv log\fR. Apply it
// once to plain text: a second pass would escape the backslashes of the first and print them on
// the page.
std::string roff_text(std::string_view text) {
    std::string out;
    bool in_code = false;
    bool line_start = true;
    for (const char c : text) {
        // A dot or an apostrophe at the start of a line marks a roff request, and the line would
        // vanish from the page; the zero-width \& before it makes it text.
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        line_start = c == '\n';
        switch (c) {
            case '\\':
                out += "\\e";
                break;
            case '-':
                // A bare hyphen may be typeset as a different character, which breaks options
                // copied from the page; \- gives the minus sign.
                out += "\\-";
                break;
            case '`':
                out += in_code ? "\\fR" : "\\fB";
                in_code = !in_code;
                break;
            default:
                out += c;
        }
    }
    // An unpaired backtick would otherwise leave the rest of the page bold.
    if (in_code) {
        out += "\\fR";
    }
    return out;
}

std::string man_page(const CommandLine& line) {
    const CLI::App& app = line.app;
    std::string out = ".TH ORV 1 \"\" \"orv " ORV_VERSION_STRING "\" \"User Commands\"\n";
    out += ".SH NAME\norv \\- keep the working files of agents in git and sync them to a remote\n";
    out += ".SH SYNOPSIS\n";
    // The program's own options first; each command's form after them.
    out += roff_text(usage_forms(app, line).front()) + "\n";
    bool first = false;
    for (const CLI::App* command : app.get_subcommands({})) {
        if (is_hidden(*command)) {
            continue;
        }
        for (const std::string& form : usage_forms(*command, line)) {
            // Roff fills neighbouring text lines into one paragraph; .br keeps the usage forms on
            // separate lines.
            out += (first ? "" : ".br\n") + roff_text(form) + "\n";
            first = false;
        }
    }
    out += ".SH DESCRIPTION\n";
    append_blocks(out, app.get_description());
    out += ".SH COMMANDS\n";
    append_commands(out, app, line);
    out += ".SH OPTIONS\n.PP\nThe program's own, which every command takes too.\n";
    append_options(out, app, /*positionals=*/false);
    out += ".SH ENVIRONMENT\n";
    // From here to the exit statuses the entries are fixed text, not read from the app, so a
    // change to a variable, a path or a status must be made here by hand.
    append_tagged(out, "ORV_HOME",
                  "The home: every agent's worktree, the repository that versions them and "
                  "settings.json. Replaced for one run by --home DIR.");
    append_tagged(out, "XDG_DATA_HOME",
                  "Without ORV_HOME, the home is $XDG_DATA_HOME/orv, else ~/.local/share/orv "
                  "(HOME).");
    append_tagged(out, "ORV_PAGER, PAGER",
                  "The pager for `orv log`, `orv diff` and `orv show` on a terminal, run by the "
                  "shell; else `less -FRX`. Empty text or \"cat\" turns it off, as --no-pager "
                  "does.");
    append_tagged(out, "LESS, LV",
                  "Set to FRX and -c for the pager when not set: colour passes through, and "
                  "output that fits the screen is written at once.");
    append_tagged(out, "NO_COLOR",
                  "Set to anything but empty text, no colour on a terminal either (--color "
                  "always still gives it). TERM=dumb does the same.");
    append_tagged(out, "COLUMNS", "The width help and the stat of a diff are laid out to.");
    out += ".SH FILES\n";
    append_tagged(out, "$ORV_HOME/settings.json",
                  "The sync's state, remote and record of failures (member \"sync\"; every other "
                  "member is kept as written).");
    append_tagged(out, "$ORV_HOME/psyches/tracked/seed/",
                  "The bare repository: one branch a-ID per agent.");
    append_tagged(out, "$ORV_HOME/psyches/tracked/agents/ID/",
                  "Agent ID's worktree (`orv path ID`).");
    append_tagged(out, "share/bash-completion/completions/orv",
                  "The bash completion, under the prefix orv was installed in.");
    append_tagged(out, "share/doc/orv/README.md",
                  "The README: the commands, the library and its other ways in.");
    append_tagged(out, "share/doc/orv/command-line.md",
                  "Every --json form, its words and error codes, and what orv says when "
                  "something fails.");
    out += ".SH EXIT STATUS\n.PP\nExit status, the same for every command:\n";
    append_tagged(out, "0", "Done.");
    append_tagged(out, "1",
                  "Failed; the reason is on standard error (with --json, in the object "
                  "on standard output).");
    append_tagged(out, "2", "A usage error: the line asked for nothing orv can do.");
    append_tagged(out, "3",
                  "Committed, but not synced: the sync failed or is backing off after a failure, "
                  "so the data has not left this machine.");
    append_tagged(out, "130", "Interrupted (Ctrl-C); the git orv ran ended with it.");
    out += ".SH EXAMPLES\n";
    // Only the indented blocks of the footer are taken; its prose, such as the rule for the home
    // and the exit statuses, is dropped because the sections above cover it.
    for (const Block& block : blocks_of(app.get_footer())) {
        if (block.literal) {
            out += ".PP\n.RS 4\n.nf\n";
            for (const std::string& example : block.lines) {
                out += roff_text(example) + "\n";
            }
            out += ".fi\n.RE\n";
        }
    }
    out += ".SH SEE ALSO\n" + bold("git") + "(1), " + bold("git-worktree") + "(1), " +
           bold("less") + "(1)\n";
    return out;
}

void setup_man(CLI::App& parent, CommandLine& line) {
    CLI::App* man = parent.add_subcommand(std::string(kManCommand), "");
    man->group("");
    // CLI11 stores the argument during the parse, after this function has returned, so the string
    // lives on the heap and is shared with the action below.
    auto file = std::make_shared<std::string>();
    man->add_option("FILE", *file, "Where to write it (default: standard output)");
    // The page is built when the command runs, not during setup, so it sees every command whatever
    // the order of the setups. The action holds line by reference, so line must outlive it.
    run_with(*man, line, [file, &line] {
        if (file->empty()) {
            Report report;
            report.out(man_page(line));
            return print(report);
        }
        if (auto written = platform::write_file(platform::path_from_utf8(*file), man_page(line));
            !written) {
            std::cerr << "orv: cannot write " << *file << ": " << written.error().message() << "\n";
            return kFailed;
        }
        return kDone;
    });
}

}  // namespace orv::cli
