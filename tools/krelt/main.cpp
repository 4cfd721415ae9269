// krelt: the command-line face of the tool chain, linking the core directly (no Python).
//   krelt asm FILE.krasm [-o FILE.krbc]
//   krelt dsm FILE.krbc|FILE.krasm
//   krelt verify FILE.krbc|FILE.krasm [--strict]
//   krelt run FILE.krbc|FILE.krasm [--calldata JSON|@FILE|-] [--outputs N] [--step-limit N] [--svg DIR] [--explain]
//             [--samples JSON|@FILE|-]
//   krelt --version
// Messages of program errors are exactly those of the Python module, printed as compilers print
// them: "FILE:LINE:COLUMN: message" when the error is about a place in source, then one
// "note: ..." line for each note the module adds to its exception. Exit status: 0 success,
// 1 program error (assembly, verification, run), 2 usage or file error (reading an input or
// writing standard output included).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "krasm/assembler.hpp"
#include "krasm/hints.hpp"
#include "krasm/source_map.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/disasm/listing.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/messages.hpp"
#include "rida/report/run_notes.hpp"
#include "rida/report/strict_notes.hpp"
#include "rida/verifier/locate.hpp"
#include "rida/verifier/strict.hpp"
#include "rida/verifier/verifier.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/run.hpp"
#include "tools/krelt/input.hpp"
#include "tools/krelt/json_io.hpp"
#include "tools/krelt/pictures.hpp"
#include "tools/krelt/stats.hpp"
#include "tools/krelt/values.hpp"

namespace {

// Dispatches one command line to one of four handlers and turns the outcome into an exit status.
// Control runs from main through run_command, which finds the command's table row and has
// parse_command_line fill an Args, then to the handler and back through output_checked, which has
// the last word on the status. Handlers other than asm get their program from load_program, which
// also keeps the source text so that a byte offset in the program can be traced to a line and
// column. Failures are printed to standard error where they are detected; callers then only pass
// the returned status up.
constexpr int kOk = 0;
constexpr int kProgramError = 1;
constexpr int kUsageError = 2;

// Printed by run_command itself, to standard output when asked for and to standard error when
// krelt is called without arguments. The command list is written by hand, so a new row in
// kCommands needs a line here too.
constexpr std::string_view kMainHelp =
    "usage: krelt <command> [options]\n"
    "\n"
    "The RIDA tool chain on the command line.\n"
    "\n"
    "commands:\n"
    "  asm      assemble .krasm source into a KRBC file\n"
    "  dsm      print the listing of a KRBC file or .krasm source\n"
    "  verify   run the static verifier on a KRBC file or .krasm source\n"
    "  run      run a program; print its stack, step count and outputs as JSON\n"
    "\n"
    "`krelt <command> --help` describes a command. A FILE of `-` is standard input.\n"
    "Exit status: 0 success, 1 program error (assembly, verification, run), 2 usage or file error\n"
    "(a failure to write standard output included).\n"
    "`krelt --version` prints the version.\n";

// The default output name described here is worked out in cmd_asm; the two must change together.
constexpr std::string_view kAsmHelp =
    "usage: krelt asm FILE.krasm [-o FILE.krbc]\n"
    "\n"
    "Assemble .krasm source into a KRBC container (as ririr.asm.assemble_source).\n"
    "Without -o the container is written beside the input with the extension .krbc, or to\n"
    "standard output when FILE is `-`; `-o -` writes to standard output.\n";

// The rule for telling source from container is the one in by_name, which looks at the extension
// alone, unlike the rule verify and run follow.
constexpr std::string_view kDsmHelp =
    "usage: krelt dsm FILE.krbc|FILE.krasm\n"
    "\n"
    "Print the listing of a KRBC container, exactly as ririr.asm.disassemble returns it.\n"
    "A file ending in .krasm is source, assembled first; any other input is a container.\n";

// The three-way choice of source or container described here is is_source's.
constexpr std::string_view kVerifyHelp =
    "usage: krelt verify FILE.krbc|FILE.krasm [--strict]\n"
    "\n"
    "Run the static verifier (as ririr.verifier.verify / verify_source) and print `ok`.\n"
    "A file ending in .krasm is source, one ending in .krbc a container; any other input\n"
    "(standard input included) is a container when it starts with the bytes KRBC.\n"
    "\n"
    "options:\n"
    "  --strict          the strict verifier (as verify_strict / verify_source_strict): exact\n"
    "                    stack depths at every instruction, register kinds at every read, loop\n"
    "                    balance and jumps that stay inside their loop\n";

// The keys listed here are the ones cmd_run puts in its result object. The default step limit is
// stated only in this text: cmd_run leaves the machine's own limit alone when the option is
// absent, so the number must be kept in step with the machine.
constexpr std::string_view kRunHelp =
    "usage: krelt run FILE.krbc|FILE.krasm [--calldata JSON|@FILE|-] [--outputs N] [--step-limit N]\n"
    "                 [--svg DIR] [--samples JSON|@FILE|-]\n"
    "\n"
    "Run a program on a fresh machine (as ririr.vm.Vm.run) and print one JSON object:\n"
    "  {\"stack\": [...], \"steps\": N, \"outputs\": [...], \"error\": null or the message,\n"
    "   \"error_pc\": null or the byte offset of the instruction that raised it}\n"
    "Source input is assembled first. Outputs and calldata entries are JSON values:\n"
    "  null (unset), integers, arrays of integers, arrays of models, and objects\n"
    "  {\"type\": \"model\", \"domain\": \"binary\"|\"spin\"|\"discrete\", \"k\": null or k,\n"
    "   \"size\": n, \"rows\": r, \"cols\": c, \"linear\": [[i, h], ...], \"quadratic\": [[i, j, J], ...],\n"
    "   \"offset\": o, \"constraints\": [{\"kind\", \"pos\", \"weight\", \"variables\", \"coefficients\",\n"
    "   \"sense\", \"rhs\", \"slack\", \"offset\"}, ...]}  (constraints: outputs only)\n"
    "  {\"type\": \"sample\", \"domain\": ..., \"k\": ..., \"values\": [...], \"rows\": r, \"cols\": c}\n"
    "\n"
    "options:\n"
    "  --calldata JSON   a JSON array of calldata entries (default: none); @FILE reads the\n"
    "                    array from FILE, - from standard input (unless the program is read there)\n"
    "  --outputs N       number of output slots (default: the OUTPUT count of the program)\n"
    "  --step-limit N    step limit, 0 for none (default: 10000000)\n"
    "  --svg DIR         also write a picture of each model and sample output into DIR (made\n"
    "                    when missing): output-S.svg for slot S, output-S-K.svg for the K-th\n"
    "                    model of a list (as KrmxModel.to_svg / KrmxSample.to_svg draw them)\n"
    "  --samples JSON    samples to read against each model output's constraint records: an array\n"
    "                    of samples (arrays of integers) or {\"samples\": [...], \"num_occurrences\":\n"
    "                    [...]}; @FILE and - as for --calldata. Adds \"constraint_stats\", one entry\n"
    "                    per output: {\"broken\", \"mean_violation\", \"max_violation\"} per record\n"
    "                    (as KrmxModel.constraint_stats), or null for an output of another size\n"
    "  --explain         after a run error, a further note saying what the error means for the\n"
    "                    program and what to change (as an AssembledProgram's run error carries)\n"
    "A failed run still prints the JSON object, with the machine's state at the failure.\n"
    "Instructions that did something defined but almost always wrong (a one-hot over a model\n"
    "without a grid, a term beyond the model's size, ...) get a `warning:` line on standard error\n"
    "(as ririr.vm.RunWarning).\n";

// An empty command drops the blank as well as the name: with "run" the line starts "krelt run: "
// and the hint is `krelt run --help`, without it they are "krelt: " and `krelt --help`. Returning
// the status lets callers print and leave in one statement.
int usage_error(std::string_view command, const std::string& message) {
    std::cerr << "krelt" << (command.empty() ? "" : " ") << command << ": " << message << "\n"
              << "Try `krelt" << (command.empty() ? "" : " ") << command << " --help`.\n";
    return kUsageError;
}

// The name an input goes by in messages.
std::string shown_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

// A program error as compilers print one: "FILE:LINE:COLUMN: message" when it is about a place
// in source, else the message alone; then a "note: " line per note.
int report(std::string_view message, const std::vector<std::string>& notes, const std::string& path = {},
           std::optional<krasm::SourcePosition> at = {}) {
    // The path is used only together with a position, so callers without source may leave both
    // out.
    if (at) std::cerr << shown_name(path) << ":" << at->line << ":" << at->column << ": ";
    std::cerr << message << "\n";
    for (const std::string& note : notes) std::cerr << "note: " << note << "\n";
    return kProgramError;
}

// The source must be the very text that was assembled, since the error's offset is an index into
// it. An error without an offset is printed without the FILE:LINE:COLUMN prefix.
int report_asm_error(const krasm::AsmError& e, const std::string& path, std::string_view source) {
    std::optional<krasm::SourcePosition> at;
    if (e.offset) at = krasm::position_of(source, *e.offset);
    return report(e.display(), krasm::hints(e, source), path, at);
}

// Where in `source` the instruction at `pc` was written, when the program came from source.
std::optional<krasm::SourcePosition> source_position(const std::optional<std::string>& source,
                                                     const rida::Program& program, std::size_t pc) {
    // A program decoded from a container has no source, and even with source an instruction may
    // have no offset. Both cases give nullopt, which report and the warning loop in cmd_run take
    // as "print no place".
    if (!source) return std::nullopt;
    const auto offset = krasm::source_offset_of(*source, program, pc);
    if (!offset) return std::nullopt;
    return krasm::position_of(*source, *offset);
}

// What the command line gave a subcommand; each validates the values it takes.
struct Args {
    // Every positional argument lands here, including surplus ones, so that one_file can word the
    // refusal.
    std::vector<std::string> files;
    std::optional<std::string> output;  // asm -o
    // Kept as raw text; an empty optional means the option was not given, which is how cmd_run
    // knows to apply a default.
    std::optional<std::string> calldata, outputs, step_limit, svg, samples;  // run
    bool explain = false;  // run
    bool strict = false;   // verify
    // Read only when parse_command_line returns false; otherwise the handler's own result is the
    // status.
    int status = kOk;  // when parsing stopped: the exit status
};

// Each handler calls this first, because they all take args.files.front() afterwards, which needs
// a non-empty list.
int one_file(std::string_view command, const Args& args) {
    if (args.files.empty()) return usage_error(command, "missing FILE");
    if (args.files.size() > 1) return usage_error(command, "more than one input file");
    return kOk;
}

// Walks the text one code point at a time: the lead byte gives the number n of continuation bytes
// and the top bits of cp, and each continuation byte adds six more. For C3 A9, cp starts as 3 and
// becomes (3 << 6) | 0x29 = 0xE9. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // Reached for a continuation byte (80 to BF) where a lead byte is due, and for F8 and
            // above, which start no UTF-8 sequence.
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is refused here, before s[i + k] could
            // read past it.
            if (i + k >= s.size()) return false;
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // The range test after this loop needs the finished value: C0 AF decodes to 0x2F,
            // which fits in one byte and is refused as overlong, and F4 90 80 80 decodes to
            // 0x110000, just past the last code point.
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp < 0xE000))
            return false;
        // Steps over the lead byte and its n continuation bytes.
        i += n + 1;
    }
    return true;
}

// The size test must come first: the subtraction is unsigned and would wrap for a suffix longer
// than s. The comparison is case-sensitive, so "A.KRASM" does not end with ".krasm".
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Source or container, by extension first, then by the container's magic bytes.
bool is_source(const std::string& path, std::string_view data) {
    // The name wins over the content: a .krasm file that starts with KRBC is still assembled, and
    // a .krbc file without those bytes is still decoded as a container.
    if (ends_with(path, ".krasm")) return true;
    if (ends_with(path, ".krbc")) return false;
    // substr shortens the count when there are fewer than four bytes, so short or empty input with
    // no known extension counts as source.
    return data.substr(0, 4) != "KRBC";
}

// verify and run: source or container as is_source says.
krelt::Need by_content(const std::string& path, std::string_view head) {
    // Uses the same test load_program applies to the data afterwards, so that how the input is
    // read and how it is interpreted agree.
    return is_source(path, head) ? krelt::Need::All : krelt::Need::Container;
}

// Loads FILE as a Program: assembling source, decoding containers. The error texts are those of
// the module function that does the same (assemble_source / Vm.run's decode; for the listing,
// disassemble's sentence form).
struct Loaded {
    // Empty exactly when loading failed. The message has been printed by then, so callers just
    // return status.
    std::optional<rida::Program> program;
    // Kept for source_position, which maps a pc back to a line and column; stays empty for
    // containers.
    std::optional<std::string> source;  // the text, when FILE was source
    int status = kOk;
};

// dsm: source only by the name, so that other input stays a container as it always was.
krelt::Need by_name(const std::string& path, std::string_view) {
    // The second parameter is unused but must stay: load_program picks between this and by_content
    // in one conditional expression, which needs both to have the same type.
    return ends_with(path, ".krasm") ? krelt::Need::All : krelt::Need::Container;
}

// Reads the input, then either checks and assembles it as source or decodes it as a container.
// for_listing switches both the rule that tells the two apart and the wording of container errors,
// and is set by cmd_dsm alone.
Loaded load_program(std::string_view command, const std::string& path, bool for_listing = false) {
    Loaded out;
    auto input = krelt::read_input(path, for_listing ? by_name : by_content);
    if (!input) {
        out.status = usage_error(command, input.error());
        return out;
    }
    std::string& data = input->data;
    // Has to match the function passed to read_input above: by_name for a listing, by_content
    // otherwise.
    if (for_listing ? ends_with(path, ".krasm") : is_source(path, data)) {
        // Checked before assembling, and counted as a file error (status 2), not as an assembly
        // error (status 1).
        if (!valid_utf8(data)) {
            out.status = usage_error(command, "'" + path + "' is not UTF-8 text");
            return out;
        }
        auto program = krasm::assemble(data);
        if (!program) {
            out.status = report_asm_error(program.error(), path, data);
            return out;
        }
        out.program = std::move(*program);
        // Moved out only now because report_asm_error above still needs the text to find the
        // error's line.
        out.source = std::move(data);
        return out;
    }
    auto program = krelt::container_of(*input);
    if (!program) {
        // The listing gets the sentence form of the message and the other commands the plain form;
        // the note is the same for both. No path or position is passed, as a container has no
        // source lines.
        out.status = report(for_listing ? rida::messages::container_error_sentence(program.error())
                                        : rida::messages::container_error(program.error()),
                            {rida::hints::container_note(program.error(), rida::hints::Caller::Krelt)});
        return out;
    }
    out.program = std::move(*program);
    return out;
}

// ---- asm ----------------------------------------------------------------------------------

int cmd_asm(const Args& args) {
    if (auto status = one_file("asm", args); status != kOk) return status;
    std::optional<std::string> input = args.files.front(), output = args.output;
    // asm takes its input as source whatever its name, so neither the extension nor the magic
    // bytes are looked at.
    auto read = krelt::read_input(*input, krelt::always_source);
    if (!read) return usage_error("asm", read.error());
    const std::string& data = read->data;
    if (!valid_utf8(data)) return usage_error("asm", "'" + *input + "' is not UTF-8 text");
    auto bytes = krasm::assemble_container(data);
    if (!bytes) return report_asm_error(bytes.error(), *input, data);
    // Without -o, standard input goes to standard output, since there is no name to derive a file
    // from.
    if (!output) {
        if (*input == "-") {
            output = "-";
        } else {
            const std::string& in = *input;
            // ".krasm" is six characters long: "prog.krasm" becomes "prog.krbc", while a name
            // without that extension keeps all of it, so "prog.txt" becomes "prog.txt.krbc".
            output = (ends_with(in, ".krasm") ? in.substr(0, in.size() - 6) : in) + ".krbc";
        }
    }
    const auto* p = reinterpret_cast<const char*>(bytes->data());
    const auto n = static_cast<std::streamsize>(bytes->size());
    if (*output == "-") {
        std::cout.write(p, n);  // checked with every command's output, in main
        return kOk;
    }
    // Opened only after assembly has succeeded, because trunc empties an existing file: a source
    // error leaves the earlier container as it was. Binary mode keeps the bytes free of newline
    // translation.
    std::ofstream out(*output, std::ios::binary | std::ios::trunc);
    if (!out) return usage_error("asm", "cannot write '" + *output + "': " + std::strerror(errno));
    out.write(p, n);
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // stream state tested next. Testing before the close could miss it.
    out.close();
    if (!out) return usage_error("asm", "cannot write '" + *output + "'");
    return kOk;
}

// ---- dsm ----------------------------------------------------------------------------------

int cmd_dsm(const Args& args) {
    if (auto status = one_file("dsm", args); status != kOk) return status;
    // As ririr.asm.disassemble: the display form of the container error.
    Loaded loaded = load_program("dsm", args.files.front(), true);
    if (!loaded.program) return loaded.status;
    // The listing is built whole before anything is printed, so an error leaves no partial listing
    // on standard output.
    std::string text;
    auto written = rida::write_listing(*loaded.program, text);
    if (!written) return report(rida::messages::listing_error(written.error()), {});
    std::cout << text;
    return kOk;
}

// ---- verify -------------------------------------------------------------------------------

int cmd_verify(const Args& args) {
    if (auto status = one_file("verify", args); status != kOk) return status;
    const std::optional<std::string> input = args.files.front();
    Loaded loaded = load_program("verify", *input);
    if (!loaded.program) return loaded.status;
    // The strict verifier runs first and is enough when it passes. Only a finding that is not
    // marked from_default is reported in this block.
    if (args.strict) {
        auto strict = rida::verify_strict(*loaded.program);
        if (strict) {
            std::cout << "ok\n";
            return kOk;
        }
        const rida::StrictFinding& f = strict.error();
        // A finding marked from_default falls through to rida::verify below, so it gets the same
        // message, note and place as without --strict.
        if (!f.from_default) {
            std::vector<std::string> notes;
            if (auto note = rida::hints::strict_note(*loaded.program, f)) notes.push_back(std::move(*note));
            return report(rida::messages::verify_error(f.error), notes, *input,
                          source_position(loaded.source, *loaded.program, f.instruction_pc));
        }
    }
    auto verdict = rida::verify(*loaded.program);
    if (!verdict) {
        const rida::VerifyError& e = verdict.error();
        // The spot serves twice: the note is worded from it, and its pc gives the source position.
        const rida::FindingSpot spot = rida::locate_finding(*loaded.program, e);
        std::vector<std::string> notes;
        if (auto note = rida::hints::verify_note(*loaded.program, e, spot)) notes.push_back(std::move(*note));
        return report(rida::messages::verify_error(e), notes, *input, source_position(loaded.source, *loaded.program, spot.pc));
    }
    std::cout << "ok\n";
    return kOk;
}

// ---- run ----------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
    // UINT64_MAX has 20 digits, so longer text is refused at once, even when it is only padded
    // with zeros. Signs, blanks and empty text are refused as well.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen: v * 10 + d fits exactly when v <= (UINT64_MAX -
        // d) / 10. With v = 1844674407370955161, a last digit of 5 gives UINT64_MAX and passes,
        // while for 6 the bound drops to 1844674407370955160 and the text is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Works in a fixed order: numbers, calldata and samples are checked before the program is loaded,
// so a bad option is reported ahead of any assembly error. The JSON result is printed before
// pictures, warnings and the run error, which is why a failed run still shows the machine's state.
int cmd_run(const Args& args) {
    if (auto status = one_file("run", args); status != kOk) return status;
    const std::optional<std::string> input = args.files.front();
    std::optional<std::uint64_t> outputs, step_limit;
    for (auto [name, text, target] : {std::tuple{"--outputs", &args.outputs, &outputs},
                                      std::tuple{"--step-limit", &args.step_limit, &step_limit}}) {
        // An absent option leaves its target empty, so the defaults further down apply.
        if (!*text) continue;
        auto n = parse_unsigned(**text);
        if (!n) return usage_error("run", std::string(name) + " needs an unsigned integer, got '" + **text + "'");
        *target = *n;
    }
    // A JSON option's text: the option itself, or where it names (@FILE, - for standard input,
    // which one reader only may take). No JSON text starts with '@' or is '-'.
    const char* stdin_holds = *input == "-" ? "the program" : nullptr;
    // Shared by --calldata and --samples, and prefixes each error with the option's name. It
    // captures stdin_holds by reference, so a claim on standard input made by the first call is
    // seen by the second.
    const auto json_of = [&](const char* option, const std::string& value) -> rida::Expected<nlohmann::json, std::string> {
        std::string text = value;
        if (text == "-" || text.starts_with('@')) {
            // "@-" is cut to "-" and so also means standard input, subject to the same
            // single-reader check.
            const std::string from = text == "-" ? text : text.substr(1);
            if (from == "-" && stdin_holds != nullptr)
                return rida::unexpected(std::string(option) + ": standard input already holds " + stdin_holds);
            // Claimed before reading. If --calldata took standard input, --samples - is then
            // refused with "standard input already holds the calldata"; this relies on calldata
            // being handled first.
            if (from == "-") stdin_holds = "the calldata";
            auto read = krelt::read_input(from, krelt::always_source);
            if (!read) return rida::unexpected(std::string(option) + ": " + read.error());
            text = std::move(read->data);
        }
        auto doc = krelt::parse_json(text);
        if (!doc) return rida::unexpected(std::string(option) + ": " + doc.error());
        return doc;
    };

    std::vector<rida::vm::RegVal> calldata;
    if (args.calldata) {
        auto doc = json_of("--calldata", *args.calldata);
        if (!doc) return usage_error("run", doc.error());
        auto values = krelt::calldata_from_json(*doc);
        if (!values) {
            const krelt::CalldataError& e = values.error();
            // The note is joined to the message so that it appears above the "Try `krelt run
            // --help`" line that usage_error adds.
            return usage_error("run", "--calldata: " + e.message + (e.note ? "\nnote: " + *e.note : std::string()));
        }
        calldata = std::move(*values);
    }
    std::optional<krelt::Samples> samples;
    if (args.samples) {
        auto doc = json_of("--samples", *args.samples);
        if (!doc) return usage_error("run", doc.error());
        auto read = krelt::samples_from_json(*doc);
        if (!read) return usage_error("run", "--samples: " + read.error());
        samples = std::move(*read);
    }

    // If the program comes from standard input it is read only here, after the options; setting
    // stdin_holds beforehand kept them from consuming it.
    Loaded loaded = load_program("run", *input);
    if (!loaded.program) return loaded.status;
    const rida::Program& program = *loaded.program;

    rida::vm::Machine machine;
    // Calldata, step limit and output slots all have to be in place before rida::vm::run below.
    machine.set_calldata(std::move(calldata));
    if (step_limit) machine.set_step_limit(*step_limit);
    // --outputs overrides the program's own count, and an explicit 0 is honoured because value_or
    // looks only at whether the option was given. A refusal ends the command before anything runs,
    // so no JSON is printed.
    if (auto slots = machine.set_output_slots(outputs.value_or(program.output_count)); !slots) {
        std::cerr << slots.error().debug() << "\n";
        return kProgramError;
    }
    // A failure is held in status rather than returned, since the stack, steps and outputs are
    // still to be read from the machine.
    auto status = rida::vm::run(machine, program);

    // The ordered type keeps members in the order they are inserted, so the order of the
    // assignments below is the order printed.
    nlohmann::ordered_json stack = nlohmann::ordered_json::array();
    for (auto v : machine.stack_view()) stack.push_back(static_cast<std::int64_t>(v));
    nlohmann::ordered_json outputs_json = nlohmann::ordered_json::array();
    for (const auto& v : machine.outputs) outputs_json.push_back(krelt::value_json(v.value()));
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["stack"] = std::move(stack);
    result["steps"] = static_cast<std::uint64_t>(machine.steps);
    result["outputs"] = std::move(outputs_json);
    // A true status means success and gives null; error and error_pc are thus either both null or
    // both set.
    result["error"] = status ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(rida::messages::vm_error(status.error()));
    // The byte offset of the instruction that raised the error, whatever its variant.
    result["error_pc"] = status ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(machine.stop_pos);
    // The key is present only when --samples was given, so the plain result keeps its five
    // members.
    if (samples) result["constraint_stats"] = krelt::stats_json(machine, *samples);
    std::string out = krelt::to_text(result);
    out += "\n";
    std::cout << out;
    if (args.svg) {
        // A failure here returns at once with status 2. The JSON line has already been written,
        // but the warnings and any run error below are not printed.
        if (auto written = krelt::write_pictures(*args.svg, machine.outputs); !written)
            return usage_error("run", "--svg: " + written.error());
    }
    // What the run did that is defined but almost always a mistake, one line per instruction.
    for (const rida::vm::RunNotice& n : machine.notices.list()) {
        // Warnings get a place only when the program came from source; for a container the line
        // starts with "warning:". They leave the exit status unchanged.
        if (auto at = source_position(loaded.source, program, static_cast<std::size_t>(n.pos)))
            std::cerr << shown_name(*input) << ":" << at->line << ":" << at->column << ": ";
        std::cerr << "warning: " << rida::hints::notice_text(n, program) << " (" << rida::hints::notice_figures(n) << ")\n";
    }
    if (!status) {
        const rida::vm::VmError& e = status.error();
        std::vector<std::string> notes;
        // This note comes first; the longer one asked for with --explain is added after it.
        if (auto note = rida::hints::vm_note(e, program, machine.stop_pos, rida::hints::Caller::Krelt))
            notes.push_back(std::move(*note));
        const auto pos = static_cast<std::size_t>(machine.stop_pos);
        if (args.explain)
            if (auto why = rida::hints::explain_run_error(e, program, machine, pos)) notes.push_back(std::move(*why));
        return report(rida::messages::vm_error(e), notes, *input, source_position(loaded.source, program, pos));
    }
    return kOk;
}

struct Command {
    std::string_view name;
    std::string_view help;
    // The shared signature lets run_command call any handler through its table row.
    int (*run)(const Args&);
};

// run_command searches this table by name. A new command needs a row here and, if it takes
// options, a branch in parse_command_line, which compares the names again.
constexpr Command kCommands[] = {
    {"asm", kAsmHelp, cmd_asm},
    {"dsm", kDsmHelp, cmd_dsm},
    {"verify", kVerifyHelp, cmd_verify},
    {"run", kRunHelp, cmd_run},
};

// Parses argv for the one subcommand named in argv[1]. False when krelt should stop with
// args.status: help was printed or the command line was wrong.
bool parse_command_line(CLI::App& app, CLI::App& sub, const Command& command, Args& args, int argc, char** argv) {
    // Unknown options are collected rather than refused so that the refusal is worded like the others.
    sub.allow_extras();
    // Bound to a list, so several FILE arguments parse without error and one_file can refuse them
    // in krelt's own words.
    sub.add_option("FILE", args.files);
    // Stores the option's text in the given member of Args. The callback keeps a reference, so
    // args must outlive the parse; run_command owns both it and the parser.
    const auto bind = [&sub](const char* name, std::optional<std::string>& target) {
        sub.add_option_function<std::string>(name, [&target](const std::string& v) { target = v; });
    };
    // Options are added per command, so one that belongs to another command, such as --strict
    // after run, ends up among the unknown ones below.
    if (command.name == "asm") bind("-o", args.output);
    if (command.name == "run") {
        bind("--calldata", args.calldata);
        bind("--outputs", args.outputs);
        bind("--step-limit", args.step_limit);
        bind("--svg", args.svg);
        sub.add_flag("--explain", args.explain);
        bind("--samples", args.samples);
    }
    if (command.name == "verify") sub.add_flag("--strict", args.strict);
    // CallForHelp derives from ParseError in CLI11, so its handler has to come first; otherwise
    // --help would be reported as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << command.help;
        args.status = kOk;
        return false;
    } catch (const CLI::ParseError& e) {
        args.status = usage_error(command.name, e.what());
        return false;
    }
    for (const auto& extra : sub.remaining()) {
        // A lone "-" names standard input and is not an option, hence the length test. Leftovers
        // that do not look like options are added to the files.
        if (extra.size() > 1 && extra[0] == '-') {
            args.status = usage_error(command.name, "unknown option '" + extra + "'");
            return false;
        }
        args.files.push_back(extra);
    }
    return true;
}

// Whatever a command printed has reached standard output, or the command failed: a result
// lost to a full disk or a closed stream is never reported as success.
int output_checked(std::string_view command, int status) {
    // Without the flush, output could still sit in the buffer and its failure would come after the
    // status was decided.
    std::cout.flush();
    // A failed stream overrides whatever the handler returned, so a run error (1) whose JSON could
    // not be written ends as 2.
    if (std::cout) return status;
    return usage_error(command, "cannot write standard output");
}

// command is an output parameter: it stays empty until a known command is found, so that main can
// name the command if writing its output fails.
int run_command(int argc, char** argv, std::string_view& command) {
    if (argc < 2) {
        std::cerr << kMainHelp;
        return kUsageError;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::cout << kMainHelp;
        return kOk;
    }
    if (name == "--version") {
        std::cout << "krelt " << KRELT_VERSION << "\n";
        return kOk;
    }
    // Looked up before CLI11 is involved, so an unknown command gets krelt's own message.
    const auto chosen = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&](const Command& c) { return c.name == name; });
    if (chosen == std::end(kCommands)) return usage_error("", "unknown command '" + std::string(name) + "'");
    command = chosen->name;
    Args args;
    CLI::App app{"", "krelt"};
    // Only the chosen command is registered, since argv[1] is already known to be its name.
    CLI::App* sub = app.add_subcommand(std::string(chosen->name));
    if (!parse_command_line(app, *sub, *chosen, args, argc, argv)) return args.status;
    return chosen->run(args);
}

}  // namespace

int main(int argc, char** argv) {
    // bad_alloc derives from std::exception and so must be caught first to get its own message and
    // status 1. Other exceptions end with 3, apart from the documented statuses.
    try {
        std::string_view command;
        const int status = run_command(argc, argv, command);
        return output_checked(command, status);
    } catch (const std::bad_alloc&) {
        std::cerr << "krelt: out of memory\n";
        return kProgramError;
    } catch (const std::exception& e) {
        // A broken invariant of the core (a bug, never bad input).
        std::cerr << "krelt: internal fault: " << e.what() << "\n";
        return 3;
    }
}
