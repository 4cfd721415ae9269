// krelt: the command-line face of the tool chain, linking the core directly (no Python).
//   krelt asm FILE.krasm [-o FILE.krbc]
//   krelt dsm FILE.krbc
//   krelt verify FILE.krbc|FILE.krasm
//   krelt run FILE.krbc|FILE.krasm [--calldata JSON] [--outputs N] [--step-limit N]
// Messages of program errors are exactly those of the Python module. Exit status: 0 success,
// 1 program error (assembly, verification, run), 2 usage or file error.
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
#include <vector>

#include "krasm/assembler.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/disasm/listing.hpp"
#include "rida/verifier/verifier.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/run.hpp"
#include "tools/krelt/json.hpp"
#include "tools/krelt/values.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kProgramError = 1;
constexpr int kUsageError = 2;

constexpr std::string_view kMainHelp =
    "usage: krelt <command> [options]\n"
    "\n"
    "The RIDA tool chain on the command line.\n"
    "\n"
    "commands:\n"
    "  asm      assemble .krasm source into a KRBC file\n"
    "  dsm      print the listing of a KRBC file\n"
    "  verify   run the static verifier on a KRBC file or .krasm source\n"
    "  run      run a program; print its stack, step count and outputs as JSON\n"
    "\n"
    "`krelt <command> --help` describes a command. A FILE of `-` is standard input.\n"
    "Exit status: 0 success, 1 program error (assembly, verification, run), 2 usage or file error.\n";

constexpr std::string_view kAsmHelp =
    "usage: krelt asm FILE.krasm [-o FILE.krbc]\n"
    "\n"
    "Assemble .krasm source into a KRBC container (as ririr.asm.assemble_source).\n"
    "Without -o the container is written beside the input with the extension .krbc, or to\n"
    "standard output when FILE is `-`; `-o -` writes to standard output.\n";

constexpr std::string_view kDsmHelp =
    "usage: krelt dsm FILE.krbc\n"
    "\n"
    "Print the listing of a KRBC container, exactly as ririr.asm.disassemble returns it.\n";

constexpr std::string_view kVerifyHelp =
    "usage: krelt verify FILE.krbc|FILE.krasm\n"
    "\n"
    "Run the static verifier (as ririr.verifier.verify / verify_source) and print `ok`.\n"
    "A file ending in .krasm is source, one ending in .krbc a container; any other input\n"
    "(standard input included) is a container when it starts with the bytes KRBC.\n";

constexpr std::string_view kRunHelp =
    "usage: krelt run FILE.krbc|FILE.krasm [--calldata JSON] [--outputs N] [--step-limit N]\n"
    "\n"
    "Run a program on a fresh machine (as ririr.vm.Vm.run) and print one JSON object:\n"
    "  {\"stack\": [...], \"steps\": N, \"outputs\": [...], \"error\": null or the message}\n"
    "Source input is assembled first. Outputs and calldata entries are JSON values:\n"
    "  null (unset), integers, arrays of integers, arrays of models, and objects\n"
    "  {\"type\": \"model\", \"domain\": \"binary\"|\"spin\"|\"discrete\", \"k\": null or k,\n"
    "   \"size\": n, \"rows\": r, \"cols\": c, \"linear\": [[i, h], ...], \"quadratic\": [[i, j, J], ...]}\n"
    "  {\"type\": \"sample\", \"domain\": ..., \"k\": ..., \"values\": [...], \"rows\": r, \"cols\": c}\n"
    "\n"
    "options:\n"
    "  --calldata JSON   a JSON array of calldata entries (default: none)\n"
    "  --outputs N       number of output slots (default: the OUTPUT count of the program)\n"
    "  --step-limit N    step limit, 0 for none (default: 10000000)\n"
    "A failed run still prints the JSON object, with the machine's state at the failure.\n";

int usage_error(std::string_view command, const std::string& message) {
    std::cerr << "krelt" << (command.empty() ? "" : " ") << command << ": " << message << "\n"
              << "Try `krelt" << (command.empty() ? "" : " ") << command << " --help`.\n";
    return kUsageError;
}

// Reads a whole file (or standard input for "-"); false with a message on failure.
bool read_input(const std::string& path, std::string& data, std::string& error) {
    if (path == "-") {
        std::cin.sync_with_stdio(false);
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            error = "cannot read standard input";
            return false;
        }
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read '" + path + "'";
        return false;
    }
    return true;
}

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
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp < 0xE000))
            return false;
        i += n + 1;
    }
    return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Source or container, by extension first, then by the container's magic bytes.
bool is_source(const std::string& path, std::string_view data) {
    if (ends_with(path, ".krasm")) return true;
    if (ends_with(path, ".krbc")) return false;
    return data.substr(0, 4) != "KRBC";
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool wants_help(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

// Loads FILE as a Program: assembling source, decoding containers. The error texts are those of
// the module function that does the same (assemble_source / Vm.run's decode).
struct Loaded {
    std::optional<rida::Program> program;
    int status = kOk;
};

Loaded load_program(std::string_view command, const std::string& path, bool& source) {
    Loaded out;
    std::string data, error;
    if (!read_input(path, data, error)) {
        out.status = usage_error(command, error);
        return out;
    }
    source = is_source(path, data);
    if (source) {
        if (!valid_utf8(data)) {
            out.status = usage_error(command, "'" + path + "' is not UTF-8 text");
            return out;
        }
        auto program = krasm::assemble(data);
        if (!program) {
            std::cerr << program.error().display() << "\n";
            out.status = kProgramError;
            return out;
        }
        out.program = std::move(*program);
        return out;
    }
    auto program = rida::read_container(as_bytes(data));
    if (!program) {
        std::cerr << "decode error: " << program.error().debug() << "\n";
        out.status = kProgramError;
        return out;
    }
    out.program = std::move(*program);
    return out;
}

// ---- asm ----------------------------------------------------------------------------------

int cmd_asm(const std::vector<std::string>& args) {
    if (wants_help(args)) {
        std::cout << kAsmHelp;
        return kOk;
    }
    std::optional<std::string> input, output;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 == args.size()) return usage_error("asm", "-o needs a file name");
            output = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usage_error("asm", "unknown option '" + args[i] + "'");
        } else if (!input) {
            input = args[i];
        } else {
            return usage_error("asm", "more than one input file");
        }
    }
    if (!input) return usage_error("asm", "missing FILE");
    std::string data, error;
    if (!read_input(*input, data, error)) return usage_error("asm", error);
    if (!valid_utf8(data)) return usage_error("asm", "'" + *input + "' is not UTF-8 text");
    auto bytes = krasm::assemble_container(data);
    if (!bytes) {
        std::cerr << bytes.error().display() << "\n";
        return kProgramError;
    }
    if (!output) {
        if (*input == "-") {
            output = "-";
        } else {
            const std::string& in = *input;
            output = (ends_with(in, ".krasm") ? in.substr(0, in.size() - 6) : in) + ".krbc";
        }
    }
    const auto* p = reinterpret_cast<const char*>(bytes->data());
    const auto n = static_cast<std::streamsize>(bytes->size());
    if (*output == "-") {
        std::cout.write(p, n);
        std::cout.flush();
        return std::cout ? kOk : usage_error("asm", "cannot write standard output");
    }
    std::ofstream out(*output, std::ios::binary | std::ios::trunc);
    if (!out) return usage_error("asm", "cannot write '" + *output + "': " + std::strerror(errno));
    out.write(p, n);
    out.close();
    if (!out) return usage_error("asm", "cannot write '" + *output + "'");
    return kOk;
}

// ---- dsm ----------------------------------------------------------------------------------

int cmd_dsm(const std::vector<std::string>& args) {
    if (wants_help(args)) {
        std::cout << kDsmHelp;
        return kOk;
    }
    std::optional<std::string> input;
    for (const auto& a : args) {
        if (a.size() > 1 && a[0] == '-') return usage_error("dsm", "unknown option '" + a + "'");
        if (input) return usage_error("dsm", "more than one input file");
        input = a;
    }
    if (!input) return usage_error("dsm", "missing FILE");
    std::string data, error;
    if (!read_input(*input, data, error)) return usage_error("dsm", error);
    // As ririr.asm.disassemble: the display form of the container error.
    auto program = rida::read_container(as_bytes(data));
    if (!program) {
        std::cerr << "decode error: " << program.error().display() << "\n";
        return kProgramError;
    }
    std::string text;
    auto written = rida::write_listing(*program, text);
    if (!written) {
        std::cerr << "disassembly write failed: " << written.error().display() << "\n";
        return kProgramError;
    }
    std::cout << text;
    std::cout.flush();
    return std::cout ? kOk : usage_error("dsm", "cannot write standard output");
}

// ---- verify -------------------------------------------------------------------------------

int cmd_verify(const std::vector<std::string>& args) {
    if (wants_help(args)) {
        std::cout << kVerifyHelp;
        return kOk;
    }
    std::optional<std::string> input;
    for (const auto& a : args) {
        if (a.size() > 1 && a[0] == '-') return usage_error("verify", "unknown option '" + a + "'");
        if (input) return usage_error("verify", "more than one input file");
        input = a;
    }
    if (!input) return usage_error("verify", "missing FILE");
    bool source = false;
    Loaded loaded = load_program("verify", *input, source);
    if (!loaded.program) return loaded.status;
    auto verdict = rida::verify(*loaded.program);
    if (!verdict) {
        std::cerr << verdict.error().name() << ": " << verdict.error().display() << "\n";
        return kProgramError;
    }
    std::cout << "ok\n";
    return kOk;
}

// ---- run ----------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

int cmd_run(const std::vector<std::string>& args) {
    if (wants_help(args)) {
        std::cout << kRunHelp;
        return kOk;
    }
    std::optional<std::string> input, calldata_text;
    std::optional<std::uint64_t> outputs, step_limit;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        const bool is_option = name.size() > 2 && name.starts_with("--");
        bool inline_value = false;
        if (is_option) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inline_value = true;
            }
            if (name != "--calldata" && name != "--outputs" && name != "--step-limit")
                return usage_error("run", "unknown option '" + name + "'");
            if (!inline_value) {
                if (i + 1 == args.size()) return usage_error("run", name + " needs a value");
                value = args[++i];
            }
            if (name == "--calldata") {
                calldata_text = value;
            } else {
                auto n = parse_unsigned(value);
                if (!n) return usage_error("run", name + " needs an unsigned integer, got '" + value + "'");
                (name == "--outputs" ? outputs : step_limit) = *n;
            }
        } else if (name.size() > 1 && name[0] == '-') {
            return usage_error("run", "unknown option '" + name + "'");
        } else if (!input) {
            input = name;
        } else {
            return usage_error("run", "more than one input file");
        }
    }
    if (!input) return usage_error("run", "missing FILE");

    std::vector<rida::vm::RegVal> calldata;
    if (calldata_text) {
        auto doc = krelt::parse_json(*calldata_text);
        if (!doc) return usage_error("run", "--calldata: " + doc.error());
        auto values = krelt::calldata_from_json(*doc);
        if (!values) return usage_error("run", "--calldata: " + values.error());
        calldata = std::move(*values);
    }

    bool source = false;
    Loaded loaded = load_program("run", *input, source);
    if (!loaded.program) return loaded.status;
    const rida::Program& program = *loaded.program;

    rida::vm::Machine machine;
    machine.set_calldata(std::move(calldata));
    if (step_limit) machine.set_step_limit(*step_limit);
    if (auto slots = machine.set_output_slots(outputs.value_or(program.output_count)); !slots) {
        std::cerr << slots.error().debug() << "\n";
        return kProgramError;
    }
    auto status = rida::vm::run(machine, program);

    std::string out = "{\"stack\": [";
    const auto stack = machine.stack_view();
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(stack[i]);
    }
    out += "], \"steps\": " + std::to_string(machine.steps) + ", \"outputs\": [";
    for (std::size_t i = 0; i < machine.outputs.size(); ++i) {
        if (i) out += ", ";
        krelt::write_value(out, machine.outputs[i]);
    }
    out += "], \"error\": ";
    if (status) {
        out += "null";
    } else {
        krelt::write_string(out, status.error().debug());
    }
    out += "}\n";
    std::cout << out;
    std::cout.flush();
    if (!status) {
        std::cerr << status.error().debug() << "\n";
        return kProgramError;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.empty()) {
            std::cerr << kMainHelp;
            return kUsageError;
        }
        const std::string command = args.front();
        args.erase(args.begin());
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << kMainHelp;
            return kOk;
        }
        if (command == "asm") return cmd_asm(args);
        if (command == "dsm") return cmd_dsm(args);
        if (command == "verify") return cmd_verify(args);
        if (command == "run") return cmd_run(args);
        return usage_error("", "unknown command '" + command + "'");
    } catch (const std::bad_alloc&) {
        std::cerr << "krelt: out of memory\n";
        return kProgramError;
    } catch (const std::exception& e) {
        // A broken invariant of the core (a bug, never bad input).
        std::cerr << "krelt: internal fault: " << e.what() << "\n";
        return 3;
    }
}
