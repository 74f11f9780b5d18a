/*
 * Assembles preprocessed text in one pass over its lines into an Object, then resolves what could
 * not be settled in place. run cuts the text into lines, follows `# N "file"` markers for
 * diagnostics, and hands each line to statement, which splits it on ';' and routes each piece to
 * labels, directives or instructions. Values that may name later or external symbols (data words,
 * setzi and call targets, branches, .reloc and .size) are recorded as a Fixup or SizeDirective
 * with their section, offset and source position while placeholder bytes are emitted. finish
 * applies the fixups in order, patching constants into the bytes or adding Relocations, then sets
 * sizes and builds the symbol table as locals, defined globals and weaks, then undefined names.
 */
#include "zel_sim/assembler.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "zel_platform/try.hpp"
#include "zel_sim/isa.hpp"

namespace zel_sim::as {

std::string Diagnostic::display() const { return fmt::format("{}:{}: {}", file, line, message); }

namespace {

using isa::Instruction;
using isa::Op;

// One term of an expression: a number, a symbol or the location counter.
struct Term {
  // The term's own sign after folding any unary signs before it, so "--4" is a positive term.
  bool negative = false;
  std::optional<std::string> symbol;
  // Section index and offset of '.' taken when the expression is parsed, so a deferred fixup still
  // sees the location of its own statement instead of the section's end at finish.
  std::optional<std::pair<std::size_t, std::uint32_t>> location;  // '.' at parse time
  // A literal's value, used only when neither symbol nor location is set.
  std::int64_t number = 0;
};

// Terms are only ever added or subtracted; there is no multiplication or grouping.
struct Expr {
  std::vector<Term> terms;
};

// What an evaluated expression turned out to be.
struct Value {
  // Sum of literals, .equ values and same-section location differences that cancelled out.
  std::int64_t constant = 0;
  // A relocatable part: a named symbol (global, weak or undefined) or a location in
  // a section (local labels, '.').
  std::optional<std::string> symbol;
  std::optional<std::pair<std::size_t, std::uint32_t>> location;
  [[nodiscard]] bool is_constant() const { return !symbol && !location; }
};

// What the assembler learns about a name across the whole text, kept until finish turns it into a
// Symbol.
struct SymbolInfo {
  bool defined = false;
  bool equ = false;  // absolute constant from .equ/.set
  // Section index of a label; empty for .equ names and names never defined.
  std::optional<std::size_t> section;
  std::uint32_t value = 0;
  Binding binding = Binding::local;
  SymbolType type = SymbolType::notype;
  std::uint32_t size = 0;
  // Set by apply_fixup when it emits a relocation naming the symbol, which keeps an undefined
  // local-bound name in the table.
  bool referenced = false;
  bool declared = false;  // named by .globl/.weak/.local/.type/.size
  // Position of the name's first mention through symbol(); finish sorts by it so the table follows
  // source order instead of the map's name order.
  std::size_t order = 0;
};

// Which patch a deferred value receives: setzi and call fill the instruction's imm, word, half and
// byte write 4, 2 or 1 data bytes, branch16 and jump24 fill the instruction's offset, and raw only
// ever yields a relocation.
enum class FixupKind : std::uint8_t { setzi, call, word, half, byte, branch16, jump24, raw };

// file and line keep the statement's own position, because file_ and line_ have moved on by the
// time finish applies the fixup.
struct Fixup {
  FixupKind kind;
  std::size_t section;
  std::uint32_t offset;
  Expr expr;
  std::string file;
  std::uint32_t line;
  std::uint32_t type = 0;  // raw relocations (.reloc) only
};

// Evaluated only in finish, so the size expression can name a label defined after the .size line.
struct SizeDirective {
  std::string name;
  Expr expr;
  std::string file;
  std::uint32_t line;
};

// '.' and '$' count as identifier characters, so ".L1", ".text" and ".word" each lex as one name.
bool is_ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$';
}

bool is_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

// Removes a `//` comment outside string literals.
std::string_view strip_comment(std::string_view line) {
  // A quote enters string mode and a backslash inside it skips the next character, so in `.ascii
  // "a//b" // note` only the text from the second `//` on is removed, and `"\""` does not end the
  // string early.
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      return line.substr(0, i);
    }
  }
  return line;
}

// Splits on commas outside string literals and trims each piece; empty text gives no operands,
// while "a,," gives three with the last two empty, which the operand parsers then refuse.
std::vector<std::string_view> split_operands(std::string_view text) {
  std::vector<std::string_view> out;
  text = trim(text);
  if (text.empty()) {
    return out;
  }
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      out.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(text.substr(start)));
  return out;
}

// Takes unsigned decimal, 0x hexadecimal or 0b binary and fails on any leftover character or a
// value above INT64_MAX; "0x" alone is too short for the prefix check, so it is read as decimal
// and fails at 'x'.
std::optional<std::int64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || ptr != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// One instance per assemble call, holding all assembly state and used once through run.
class Assembler {
 public:
  Assembler(std::string_view file) : file_(file) {}

  [[nodiscard]] std::expected<Object, Diagnostic> run(std::string_view text) {
    std::size_t pos = 0;
    std::uint32_t next_line = 1;
    // The `<=` lets an empty final piece after a trailing newline, or an empty text, be processed
    // once; the break below stops after the line that reaches the end.
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) {
        end = text.size();
      }
      const std::string_view raw = text.substr(pos, end - pos);
      // On the last line end equals the text size, so pos passes the end; the break after the
      // statement ends the loop before the next find.
      pos = end + 1;
      line_ = next_line;
      next_line = line_ + 1;
      // A marker sets the number of the next line, not its own, and changes the file only when it
      // names one; any other line starting with '#' stops assembly.
      if (!raw.empty() && raw.front() == '#') {
        if (auto marker = line_marker(raw)) {
          next_line = marker->first;
          if (!marker->second.empty()) {
            file_ = marker->second;
          }
          continue;
        }
        return std::unexpected(diag("unexpected preprocessor line"));
      }
      ZEL_TRY(statement(raw));
      if (end == text.size()) {
        break;
      }
    }
    return finish();
  }

 private:
  // file_ starts as the caller's name and is replaced by markers; line_ is the number of the line
  // being assembled.
  std::string file_;
  std::uint32_t line_ = 0;
  std::vector<Section> sections_;
  // Index of the section receiving output; empty until the first label, data, instruction, '.' or
  // section directive, which opens ".text" if no section is named.
  std::optional<std::size_t> current_;
  // Kept sorted by name; source order lives in SymbolInfo::order.
  std::map<std::string, SymbolInfo> symbols_;
  std::size_t symbol_order_ = 0;
  std::vector<Fixup> fixups_;
  std::vector<SizeDirective> sizes_;

  Diagnostic diag(std::string message) const {
    return Diagnostic{file_, line_, std::move(message)};
  }

  static std::optional<std::pair<std::uint32_t, std::string>> line_marker(std::string_view raw) {
    std::string_view rest = trim(raw.substr(1));
    if (rest.starts_with("line")) {
      rest = trim(rest.substr(4));
    }
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])) != 0) {
      ++digits;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    const auto number = parse_number(rest.substr(0, digits));
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    rest = trim(rest.substr(digits));
    std::string name;
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      if (close != std::string_view::npos) {
        name = std::string(rest.substr(1, close - 1));
      }
    }
    return std::pair{static_cast<std::uint32_t>(*number), name};
  }

  // Creates the entry on first mention and stamps its order then, so later mentions never move it
  // in the table.
  SymbolInfo& symbol(const std::string& name) {
    auto [it, inserted] = symbols_.try_emplace(name);
    if (inserted) {
      it->second.order = symbol_order_++;
    }
    return it->second;
  }

  // Only valid once current_ is set, so callers run ensure_section first.
  Section& section() { return sections_[*current_]; }

  // The offset the next byte will get in the current section, 0 when no section is open.
  std::uint32_t location() const { return current_ ? sections_[*current_].size : 0; }

  // The kind comes from the name's prefix, so ".text.init" is code and ".rodata.str" read-only
  // data; a name seen before reopens that section and appends to it rather than making a second
  // one.
  [[nodiscard]] std::expected<void, Diagnostic> switch_section(std::string_view name) {
    SectionKind kind{};
    if (name.starts_with(".text")) {
      kind = SectionKind::code;
    } else if (name.starts_with(".rodata")) {
      kind = SectionKind::rodata;
    } else if (name.starts_with(".data")) {
      kind = SectionKind::data;
    } else if (name.starts_with(".bss")) {
      kind = SectionKind::bss;
    } else {
      return std::unexpected(diag(fmt::format("unknown section kind of {}", name)));
    }
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      if (sections_[i].name == name) {
        current_ = i;
        return {};
      }
    }
    Section s;
    s.name = std::string(name);
    s.kind = kind;
    sections_.push_back(std::move(s));
    current_ = sections_.size() - 1;
    return {};
  }

  [[nodiscard]] std::expected<void, Diagnostic> ensure_section() {
    if (!current_) {
      return switch_section(".text");
    }
    return {};
  }

  // A label takes the current section and offset; a name already defined by a label or by .equ
  // fails.
  [[nodiscard]] std::expected<void, Diagnostic> define_label(const std::string& name) {
    ZEL_TRY(ensure_section());
    SymbolInfo& s = symbol(name);
    if (s.defined) {
      return std::unexpected(diag(fmt::format("symbol {} is already defined", name)));
    }
    s.defined = true;
    s.section = current_;
    s.value = location();
    return {};
  }

  // A line holds statements separated by `;` (outside string literals).
  [[nodiscard]] std::expected<void, Diagnostic> statement(std::string_view raw) {
    // Comments are cut first so a ';' after `//` does not start a statement.
    const std::string_view line = strip_comment(raw);
    bool in_string = false;
    std::size_t start = 0;
    // i runs one past the end so the last piece, even an empty one, is passed on: "a: ; nop" gives
    // "a: " and " nop".
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size()) {
        const char c = line[i];
        if (in_string) {
          // A backslash escapes the next character; a trailing one escapes
          // nothing, so the unclosed string still reaches the statement below.
          if (c == '\\' && i + 1 < line.size()) {
            ++i;
          } else if (c == '"') {
            in_string = false;
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
          continue;
        }
        if (c != ';') {
          continue;
        }
      }
      // min keeps the length right on the extra pass where i equals the size.
      ZEL_TRY(single_statement(line.substr(start, std::min(i, line.size()) - start)));
      start = i + 1;
    }
    return {};
  }

  [[nodiscard]] std::expected<void, Diagnostic> single_statement(std::string_view raw) {
    std::string_view rest = trim(raw);
    // Labels.
    while (!rest.empty() && is_ident_start(rest.front())) {
      std::size_t i = 1;
      while (i < rest.size() && is_ident_char(rest[i])) {
        ++i;
      }
      std::size_t j = i;
      while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t')) {
        ++j;
      }
      if (j < rest.size() && rest[j] == ':') {
        ZEL_TRY(define_label(std::string(rest.substr(0, i))));
        rest = trim(rest.substr(j + 1));
        continue;
      }
      break;
    }
    if (rest.empty()) {
      return {};
    }
    std::size_t i = 0;
    while (i < rest.size() && is_ident_char(rest[i])) {
      ++i;
    }
    // A statement must start with a directive or mnemonic name; "(x)" fails here.
    if (i == 0) {
      return std::unexpected(diag(fmt::format("unexpected text: {}", rest)));
    }
    const std::string word(rest.substr(0, i));
    // The name must be followed by whitespace or the end, so "nop," fails here instead of reaching
    // the operand parsers.
    if (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i])) == 0) {
      return std::unexpected(diag(fmt::format("unexpected text: {}", rest)));
    }
    const auto operands = split_operands(rest.substr(i));
    // Names starting with '.' are directives; any other name is tried as an instruction.
    if (word.front() == '.') {
      return directive(word, operands, trim(rest.substr(i)));
    }
    return instruction(word, operands);
  }

  // ---- Expressions --------------------------------------------------------

  [[nodiscard]] std::expected<Expr, Diagnostic> parse_expr(std::string_view text) {
    // Parses a flat sum: unary signs before a term fold into its sign, and a binary '+' or '-'
    // sets the next term's sign. "a - -4" gives a (positive) then 4 (positive), since the binary
    // '-' sets negative and the unary '-' flips it back.
    Expr expr;
    text = trim(text);
    if (text.empty()) {
      return std::unexpected(diag("missing operand"));
    }
    bool negative = false;
    bool expect_term = true;
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++i;
        continue;
      }
      if (expect_term) {
        if (c == '-' || c == '+') {
          if (c == '-') {
            negative = !negative;
          }
          ++i;
          continue;
        }
        Term term;
        term.negative = negative;
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
          // A number runs over all following letters and digits, so "0x1F" is taken whole and
          // "12ab" is reported as one bad number.
          std::size_t j = i;
          while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j])) != 0) {
            ++j;
          }
          const auto number = parse_number(text.substr(i, j - i));
          if (!number) {
            return std::unexpected(diag(fmt::format("bad number {}", text.substr(i, j - i))));
          }
          term.number = *number;
          i = j;
        } else if (c == '.' && (i + 1 == text.size() || !is_ident_char(text[i + 1]))) {
          ZEL_TRY(ensure_section());
          term.location = std::pair{*current_, location()};
          ++i;
        } else if (is_ident_start(c)) {
          std::size_t j = i + 1;
          while (j < text.size() && is_ident_char(text[j])) {
            ++j;
          }
          const std::string name(text.substr(i, j - i));
          // Register-shaped names are refused here, so "m3" can never be used as a symbol in an
          // expression.
          if (is_register(name)) {
            return std::unexpected(diag(fmt::format("register {} where a value belongs", name)));
          }
          term.symbol = name;
          i = j;
        } else {
          return std::unexpected(diag(fmt::format("unexpected text in expression: {}", text)));
        }
        expr.terms.push_back(std::move(term));
        expect_term = false;
        negative = false;
      } else {
        if (c == '+' || c == '-') {
          negative = c == '-';
          expect_term = true;
          ++i;
          continue;
        }
        return std::unexpected(diag(fmt::format("unexpected text in expression: {}", text)));
      }
    }
    // A trailing operator, as in "a +", leaves a term still expected.
    if (expect_term) {
      return std::unexpected(diag(fmt::format("incomplete expression: {}", text)));
    }
    return expr;
  }

  // Reduces the terms to a constant plus at most one relocatable part. .equ values fold into the
  // constant; defined labels that are local, or that are subtracted, become section locations;
  // other names stay named. Before the final pass any name with no such value fails, so values
  // needed at once must be defined earlier in the text; on the final pass undefined or global
  // names are allowed, except undefined ".L" labels.
  [[nodiscard]] std::expected<Value, std::string> evaluate(const Expr& expr, bool final_pass) {
    Value value;
    std::vector<std::pair<std::size_t, std::uint32_t>> positive;
    std::vector<std::pair<std::size_t, std::uint32_t>> negative;
    std::vector<std::string> named;
    for (const Term& term : expr.terms) {
      const std::int64_t sign = term.negative ? -1 : 1;
      if (term.location) {
        (term.negative ? negative : positive).push_back(*term.location);
        continue;
      }
      if (!term.symbol) {
        value.constant += sign * term.number;
        continue;
      }
      auto it = symbols_.find(*term.symbol);
      if (it != symbols_.end() && it->second.defined && it->second.equ) {
        value.constant += sign * static_cast<std::int64_t>(it->second.value);
        continue;
      }
      // A global or weak label that is added keeps its name rather than a section location, so it
      // is resolved through the symbol.
      if (it != symbols_.end() && it->second.defined && it->second.section &&
          (it->second.binding == Binding::local || term.negative)) {
        (term.negative ? negative : positive)
            .push_back(std::pair{*it->second.section, it->second.value});
        continue;
      }
      if (term.negative) {
        return std::unexpected(fmt::format("cannot subtract symbol {}", *term.symbol));
      }
      if (!final_pass) {
        return std::unexpected(fmt::format("{} has no value here", *term.symbol));
      }
      if (term.symbol->starts_with(".L") && (it == symbols_.end() || !it->second.defined)) {
        return std::unexpected(fmt::format("undefined local label {}", *term.symbol));
      }
      named.push_back(*term.symbol);
    }
    // Differences of two locations in one section are constants.
    for (auto n = negative.begin(); n != negative.end();) {
      auto p = std::find_if(positive.begin(), positive.end(),
                            [&](const auto& loc) { return loc.first == n->first; });
      if (p == positive.end()) {
        return std::unexpected(std::string("expression subtracts a location it cannot resolve"));
      }
      value.constant += static_cast<std::int64_t>(p->second) - static_cast<std::int64_t>(n->second);
      positive.erase(p);
      n = negative.erase(n);
    }
    // After cancelling at most one relocatable part may remain, so "a + b" with two such names
    // fails.
    if (positive.size() + named.size() > 1) {
      return std::unexpected(std::string("expression names more than one symbol"));
    }
    if (!positive.empty()) {
      value.location = positive.front();
    }
    if (!named.empty()) {
      value.symbol = named.front();
    }
    return value;
  }

  // Evaluated before the final pass, so every name must already have a value at this line.
  [[nodiscard]] std::expected<std::int64_t, Diagnostic> constant(std::string_view text) {
    auto expr = parse_expr(text);
    if (!expr) {
      return std::unexpected(expr.error());
    }
    auto value = evaluate(*expr, false);
    if (!value) {
      return std::unexpected(diag(value.error()));
    }
    if (!value->is_constant()) {
      return std::unexpected(diag(fmt::format("{} is not a constant", trim(text))));
    }
    return value->constant;
  }

  // limit is inclusive: a limit of 0xFF accepts 0 to 255.
  [[nodiscard]] std::expected<std::uint32_t, Diagnostic> unsigned_constant(std::string_view text,
                                                                           std::uint32_t limit) {
    auto value = constant(text);
    if (!value) {
      return std::unexpected(value.error());
    }
    if (*value < 0 || *value > static_cast<std::int64_t>(limit)) {
      return std::unexpected(diag(fmt::format("value {} is outside 0..{}", *value, limit)));
    }
    return static_cast<std::uint32_t>(*value);
  }

  // Matches 'm' followed by one or two digits, so "m7" and "m99" both qualify; reg then rejects
  // numbers above 15.
  static bool is_register(std::string_view text) {
    if (text.size() < 2 || text.size() > 3 || text[0] != 'm') {
      return false;
    }
    for (char c : text.substr(1)) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
        return false;
      }
    }
    return true;
  }

  [[nodiscard]] std::expected<std::uint8_t, Diagnostic> reg(std::string_view text) {
    text = trim(text);
    if (!is_register(text)) {
      return std::unexpected(diag(fmt::format("expected a register m0 to m15, found {}", text)));
    }
    const auto number = parse_number(text.substr(1));
    if (!number || *number > 15) {
      return std::unexpected(diag(fmt::format("register {} does not exist", text)));
    }
    return static_cast<std::uint8_t>(*number);
  }

  // ---- Emission -----------------------------------------------------------

  [[nodiscard]] std::expected<void, Diagnostic> emit_bytes(std::span<const std::uint8_t> bytes) {
    // Sets size to the byte vector's length after appending, so for sections other than bss the
    // two always agree.
    ZEL_TRY(ensure_section());
    Section& s = section();
    if (s.kind == SectionKind::bss) {
      return std::unexpected(diag("initialised data in a zero-initialised section"));
    }
    // Written as a subtraction from the maximum so the check itself cannot wrap.
    if (s.size > std::numeric_limits<std::uint32_t>::max() - bytes.size()) {
      return std::unexpected(diag("section is too large"));
    }
    s.bytes.insert(s.bytes.end(), bytes.begin(), bytes.end());
    s.size = static_cast<std::uint32_t>(s.bytes.size());
    return {};
  }

  [[nodiscard]] std::expected<void, Diagnostic> emit_word(std::uint32_t word) {
    // Little-endian: the low byte goes first.
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    return emit_bytes(bytes);
  }

  // In bss only size grows and no bytes are stored; elsewhere count copies of fill are appended.
  // Each request is capped at 1 << 28 bytes.
  [[nodiscard]] std::expected<void, Diagnostic> reserve(std::uint32_t count, std::uint8_t fill) {
    ZEL_TRY(ensure_section());
    Section& s = section();
    if (s.size > std::numeric_limits<std::uint32_t>::max() - count || count > (1U << 28)) {
      return std::unexpected(diag("section is too large"));
    }
    if (s.kind == SectionKind::bss) {
      if (fill != 0) {
        return std::unexpected(diag("a zero-initialised section can only hold zeros"));
      }
      s.size += count;
      return {};
    }
    s.bytes.insert(s.bytes.end(), count, fill);
    s.size = static_cast<std::uint32_t>(s.bytes.size());
    return {};
  }

  [[nodiscard]] std::expected<void, Diagnostic> align(std::uint32_t alignment) {
    // The alignment must be a power of two of at most 64 KiB.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 0x10000) {
      return std::unexpected(diag(fmt::format("alignment {} is not a power of two", alignment)));
    }
    ZEL_TRY(ensure_section());
    Section& s = section();
    // The section's recorded alignment only ever rises to the largest request seen.
    s.alignment = std::max(s.alignment, alignment);
    // Padding reaches the next multiple: size 6 with alignment 4 gives (4 - 2) % 4 = 2 bytes, size
    // 8 gives (4 - 0) % 4 = 0.
    const std::uint32_t pad = (alignment - s.size % alignment) % alignment;
    return reserve(pad, 0);
  }

  // ---- Directives ---------------------------------------------------------

  [[nodiscard]] std::expected<void, Diagnostic> need(const std::vector<std::string_view>& operands,
                                                     std::size_t count, std::string_view what) {
    if (operands.size() != count) {
      return std::unexpected(
          diag(fmt::format("{} takes {} operand{}", what, count, count == 1 ? "" : "s")));
    }
    return {};
  }

  // The whole operand must be one name; "a+1" or "1a" fails.
  [[nodiscard]] std::expected<std::string, Diagnostic> name_operand(std::string_view text) {
    text = trim(text);
    if (text.empty() || !is_ident_start(text.front()) ||
        !std::all_of(text.begin(), text.end(), is_ident_char)) {
      return std::unexpected(diag(fmt::format("expected a symbol name, found {}", text)));
    }
    return std::string(text);
  }

  [[nodiscard]] std::expected<std::string, Diagnostic> string_literal(std::string_view text) {
    text = trim(text);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
      return std::unexpected(diag("expected a string literal"));
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      char c = text[i];
      if (c == '\\' && i + 2 < text.size()) {
        const char e = text[++i];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case '0':
            c = '\0';
            break;
          case '\\':
            c = '\\';
            break;
          case '"':
            c = '"';
            break;
          default:
            return std::unexpected(diag(fmt::format("unknown escape \\{}", e)));
        }
      }
      out.push_back(c);
    }
    return out;
  }

  // Each operand records a fixup at the current offset before reserve adds the zero placeholder,
  // so the fixup points at the start of its own bytes.
  [[nodiscard]] std::expected<void, Diagnostic> data_directive(
      const std::vector<std::string_view>& operands, FixupKind kind, unsigned width) {
    if (operands.empty()) {
      return std::unexpected(diag("data directive needs a value"));
    }
    for (std::string_view operand : operands) {
      auto expr = parse_expr(operand);
      if (!expr) {
        return std::unexpected(expr.error());
      }
      ZEL_TRY(ensure_section());
      fixups_.push_back(Fixup{kind, *current_, location(), std::move(*expr), file_, line_});
      ZEL_TRY(reserve(width, 0));
      // reserve accepts zero fill in bss, so this check is what refuses data values there.
      if (section().kind == SectionKind::bss) {
        return std::unexpected(diag("initialised data in a zero-initialised section"));
      }
    }
    return {};
  }

  [[nodiscard]] std::expected<void, Diagnostic> directive(
      const std::string& name, const std::vector<std::string_view>& operands,
      std::string_view text) {
    if (name == ".text" || name == ".data" || name == ".rodata" || name == ".bss") {
      // The short section names take no operands.
      ZEL_TRY(need(operands, 0, name));
      return switch_section(name);
    }
    // Only the first operand is used as the section name; any further operands are accepted and
    // ignored.
    if (name == ".section") {
      if (operands.empty()) {
        return std::unexpected(diag(".section needs a name"));
      }
      auto section_name = name_operand(operands[0]);
      if (!section_name) {
        return std::unexpected(section_name.error());
      }
      return switch_section(*section_name);
    }
    // The last of these directives for a name sets its binding, whether it comes before or after
    // the definition.
    if (name == ".globl" || name == ".global" || name == ".weak" || name == ".local") {
      if (operands.empty()) {
        return std::unexpected(diag(fmt::format("{} needs a symbol name", name)));
      }
      for (std::string_view operand : operands) {
        auto symbol_name = name_operand(operand);
        if (!symbol_name) {
          return std::unexpected(symbol_name.error());
        }
        SymbolInfo& s = symbol(*symbol_name);
        s.declared = true;
        s.binding = name == ".weak"    ? Binding::weak
                    : name == ".local" ? Binding::local
                                       : Binding::global;
      }
      return {};
    }
    if (name == ".type") {
      ZEL_TRY(need(operands, 2, name));
      auto symbol_name = name_operand(operands[0]);
      if (!symbol_name) {
        return std::unexpected(symbol_name.error());
      }
      const std::string_view kind = trim(operands[1]);
      SymbolType type{};
      if (kind == "@function" || kind == "%function") {
        type = SymbolType::function;
      } else if (kind == "@object" || kind == "%object") {
        type = SymbolType::object;
      } else if (kind == "@notype" || kind == "%notype") {
        type = SymbolType::notype;
      } else {
        return std::unexpected(diag(fmt::format("unknown symbol type {}", kind)));
      }
      SymbolInfo& s = symbol(*symbol_name);
      s.type = type;
      s.declared = true;
      return {};
    }
    // Only the expression is kept here; finish evaluates it and stores the size.
    if (name == ".size") {
      ZEL_TRY(need(operands, 2, name));
      auto symbol_name = name_operand(operands[0]);
      if (!symbol_name) {
        return std::unexpected(symbol_name.error());
      }
      auto expr = parse_expr(operands[1]);
      if (!expr) {
        return std::unexpected(expr.error());
      }
      symbol(*symbol_name).declared = true;
      sizes_.push_back(SizeDirective{*symbol_name, std::move(*expr), file_, line_});
      return {};
    }
    // The value must be known at this line. Values from INT32_MIN to UINT32_MAX pass and are
    // stored as their 32-bit pattern, so -1 is kept as 0xFFFFFFFF.
    if (name == ".equ" || name == ".set") {
      ZEL_TRY(need(operands, 2, name));
      auto symbol_name = name_operand(operands[0]);
      if (!symbol_name) {
        return std::unexpected(symbol_name.error());
      }
      auto value = constant(operands[1]);
      if (!value) {
        return std::unexpected(value.error());
      }
      if (*value < std::numeric_limits<std::int32_t>::min() ||
          *value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(diag(fmt::format("value {} does not fit in 32 bits", *value)));
      }
      SymbolInfo& s = symbol(*symbol_name);
      if (s.defined) {
        return std::unexpected(diag(fmt::format("symbol {} is already defined", *symbol_name)));
      }
      s.defined = true;
      s.equ = true;
      s.value = static_cast<std::uint32_t>(*value);
      return {};
    }
    // Offset and type are checked now and the target is resolved in finish, where it must leave a
    // symbol or location; no bytes are emitted, so the offset may point anywhere.
    if (name == ".reloc") {
      ZEL_TRY(need(operands, 3, name));
      ZEL_TRY(ensure_section());
      auto offset = unsigned_constant(operands[0], 0xFFFFFFFFU);
      if (!offset) {
        return std::unexpected(offset.error());
      }
      auto type = unsigned_constant(operands[1], 0xFF);
      if (!type) {
        return std::unexpected(type.error());
      }
      auto expr = parse_expr(operands[2]);
      if (!expr) {
        return std::unexpected(expr.error());
      }
      Fixup fixup{FixupKind::raw, *current_, *offset, std::move(*expr), file_, line_};
      fixup.type = *type;
      fixups_.push_back(std::move(fixup));
      return {};
    }
    if (name == ".word" || name == ".long" || name == ".4byte") {
      return data_directive(operands, FixupKind::word, 4);
    }
    if (name == ".half" || name == ".short" || name == ".2byte") {
      return data_directive(operands, FixupKind::half, 2);
    }
    if (name == ".byte") {
      return data_directive(operands, FixupKind::byte, 1);
    }
    // .zero takes only a size, while .space and .skip also take a fill byte; the size may be up to
    // 1 << 28.
    if (name == ".space" || name == ".skip" || name == ".zero") {
      if (operands.empty() || operands.size() > (name == ".zero" ? 1U : 2U)) {
        return std::unexpected(diag(fmt::format("{} takes a size and an optional fill", name)));
      }
      auto count = unsigned_constant(operands[0], 1U << 28);
      if (!count) {
        return std::unexpected(count.error());
      }
      std::uint32_t fill = 0;
      if (operands.size() == 2) {
        auto f = unsigned_constant(operands[1], 0xFF);
        if (!f) {
          return std::unexpected(f.error());
        }
        fill = *f;
      }
      return reserve(*count, static_cast<std::uint8_t>(fill));
    }
    // .asciz and .string add a NUL after each string, .ascii does not.
    if (name == ".ascii" || name == ".asciz" || name == ".string") {
      if (operands.empty()) {
        return std::unexpected(diag(fmt::format("{} needs a string", name)));
      }
      for (std::string_view operand : operands) {
        auto text_value = string_literal(operand);
        if (!text_value) {
          return std::unexpected(text_value.error());
        }
        if (name != ".ascii") {
          text_value->push_back('\0');
        }
        std::vector<std::uint8_t> bytes(text_value->begin(), text_value->end());
        ZEL_TRY(emit_bytes(bytes));
      }
      return {};
    }
    // .p2align takes an exponent of at most 16, so ".p2align 3" aligns to 8 and 16 gives the 64
    // KiB maximum; .align and .balign take a byte count.
    if (name == ".align" || name == ".balign" || name == ".p2align") {
      ZEL_TRY(need(operands, 1, name));
      auto value = unsigned_constant(operands[0], name == ".p2align" ? 16U : 0x10000U);
      if (!value) {
        return std::unexpected(value.error());
      }
      return align(name == ".p2align" ? (1U << *value) : *value);
    }
    (void)text;
    return std::unexpected(diag(fmt::format("unknown directive {}", name)));
  }

  // ---- Instructions -------------------------------------------------------

  [[nodiscard]] std::expected<void, Diagnostic> encode_and_emit(const Instruction& in) {
    // Encoding errors from isa::encode are given the current source position.
    auto word = isa::encode(in);
    if (!word) {
      return std::unexpected(diag(word.error()));
    }
    return emit_word(*word);
  }

  // Encodes the instruction with its target field left at its default, records a fixup at this
  // word's offset and then emits it; apply_fixup later decodes the word, fills the field and
  // encodes it again.
  [[nodiscard]] std::expected<void, Diagnostic> deferred(const Instruction& in, FixupKind kind,
                                                         std::string_view target) {
    auto expr = parse_expr(target);
    if (!expr) {
      return std::unexpected(expr.error());
    }
    auto word = isa::encode(in);
    if (!word) {
      return std::unexpected(diag(word.error()));
    }
    fixups_.push_back(Fixup{kind, *current_, location(), std::move(*expr), file_, line_});
    return emit_word(*word);
  }

  [[nodiscard]] std::expected<void, Diagnostic> instruction(
      const std::string& word, const std::vector<std::string_view>& ops) {
    ZEL_TRY(ensure_section());
    // Instructions are only allowed in code sections and on multiples of 4, which branch offsets
    // and read_u32 at the fixup offset depend on.
    if (section().kind != SectionKind::code) {
      return std::unexpected(diag(fmt::format("instruction {} outside a code section", word)));
    }
    if (location() % 4 != 0) {
      return std::unexpected(diag("instruction is not on a multiple of 4"));
    }
    auto count = [&](std::size_t n) -> std::expected<void, Diagnostic> {
      if (ops.size() != n) {
        return std::unexpected(
            diag(fmt::format("{} takes {} operand{}", word, n, n == 1 ? "" : "s")));
      }
      return {};
    };
#define ZEL_AS_SET(target, expr)                     \
  do {                                               \
    auto zel_as_result = (expr);                     \
    if (!zel_as_result) {                            \
      return std::unexpected(zel_as_result.error()); \
    }                                                \
    (target) = *zel_as_result;                       \
  } while (false)
    // mov has no opcode of its own: it becomes addi with rd and ra and the remaining fields at
    // Instruction's defaults.
    if (word == "mov") {
      ZEL_TRY(count(2));
      Instruction in{.op = Op::addi};
      ZEL_AS_SET(in.rd, reg(ops[0]));
      ZEL_AS_SET(in.ra, reg(ops[1]));
      return encode_and_emit(in);
    }
    const auto op = isa::op_from_mnemonic(word);
    if (!op) {
      return std::unexpected(diag(fmt::format("unknown instruction {}", word)));
    }
    Instruction in{.op = *op};
    // Each group of opcodes takes its own operand shape; immediates are plain constants up to 32
    // bits, known at this line.
    switch (*op) {
      case Op::sync:
      case Op::sans:
      case Op::delay:
      case Op::msync:
      case Op::trap:
        ZEL_TRY(count(1));
        ZEL_AS_SET(in.imm, unsigned_constant(ops[0], 0xFFFFFFFFU));
        return encode_and_emit(in);
      case Op::acksync:
        ZEL_TRY(count(0));
        return encode_and_emit(in);
      case Op::br:
        ZEL_TRY(count(1));
        ZEL_AS_SET(in.ra, reg(ops[0]));
        return encode_and_emit(in);
      // The target is deferred, so it may name a label defined later or a symbol from another
      // object.
      case Op::setzi:
      case Op::call:
        ZEL_TRY(count(2));
        ZEL_AS_SET(in.rd, reg(ops[0]));
        return deferred(in, *op == Op::setzi ? FixupKind::setzi : FixupKind::call, ops[1]);
      case Op::put:
        ZEL_TRY(count(2));
        ZEL_AS_SET(in.imm, unsigned_constant(ops[0], 0xFFFFFFFFU));
        ZEL_AS_SET(in.ra, reg(ops[1]));
        return encode_and_emit(in);
      case Op::get:
        ZEL_TRY(count(2));
        ZEL_AS_SET(in.rd, reg(ops[0]));
        ZEL_AS_SET(in.imm, unsigned_constant(ops[1], 0xFFFFFFFFU));
        return encode_and_emit(in);
      case Op::send:
      case Op::send_off:
      case Op::delay_pic:
      case Op::delay_xpic:
        ZEL_TRY(count(3));
        ZEL_AS_SET(in.a, unsigned_constant(ops[0], 0xFFFFFFFFU));
        ZEL_AS_SET(in.b, unsigned_constant(ops[1], 0xFFFFFFFFU));
        ZEL_AS_SET(in.c, unsigned_constant(ops[2], 0xFFFFFFFFU));
        return encode_and_emit(in);
      case Op::add:
      case Op::sub:
      case Op::and_:
      case Op::or_:
      case Op::xor_:
      case Op::shl:
      case Op::shr:
        ZEL_TRY(count(3));
        ZEL_AS_SET(in.rd, reg(ops[0]));
        ZEL_AS_SET(in.ra, reg(ops[1]));
        ZEL_AS_SET(in.rb, reg(ops[2]));
        return encode_and_emit(in);
      case Op::ld32:
      case Op::st32:
      case Op::addi:
      case Op::subi:
      case Op::andi:
      case Op::ori:
      case Op::xori:
      case Op::shli:
      case Op::shri:
        ZEL_TRY(count(3));
        ZEL_AS_SET(in.rd, reg(ops[0]));
        ZEL_AS_SET(in.ra, reg(ops[1]));
        ZEL_AS_SET(in.imm, unsigned_constant(ops[2], 0xFFFFFFFFU));
        return encode_and_emit(in);
      // The target is deferred and must turn out to be a label in the same section.
      case Op::beq:
      case Op::bne:
      case Op::bltu:
      case Op::bgeu:
        ZEL_TRY(count(3));
        ZEL_AS_SET(in.ra, reg(ops[0]));
        ZEL_AS_SET(in.rb, reg(ops[1]));
        return deferred(in, FixupKind::branch16, ops[2]);
      case Op::bz:
      case Op::bnz:
        ZEL_TRY(count(2));
        ZEL_AS_SET(in.ra, reg(ops[0]));
        return deferred(in, FixupKind::branch16, ops[1]);
      case Op::j:
        ZEL_TRY(count(1));
        return deferred(in, FixupKind::jump24, ops[0]);
      case Op::callr:
        ZEL_TRY(count(2));
        ZEL_AS_SET(in.rd, reg(ops[0]));
        ZEL_AS_SET(in.ra, reg(ops[1]));
        return encode_and_emit(in);
    }
#undef ZEL_AS_SET
    // Reached only for an Op that op_from_mnemonic returns but the switch does not handle.
    return std::unexpected(diag(fmt::format("unknown instruction {}", word)));
  }

  // ---- Final pass ---------------------------------------------------------

  static std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::uint32_t offset) {
    // Reads back a word in the same little-endian order emit_word wrote it.
    return static_cast<std::uint32_t>(bytes[offset]) |
           (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
  }

  static void write_le(std::vector<std::uint8_t>& bytes, std::uint32_t offset, std::uint64_t value,
                       unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      // Writes the low width bytes of value, lowest first.
      bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

  [[nodiscard]] std::expected<void, Diagnostic> apply_fixup(const Fixup& fixup) {
    // Failures carry the position saved in the fixup, not the last line read.
    auto fail = [&](std::string message) {
      return std::unexpected(Diagnostic{fixup.file, fixup.line, std::move(message)});
    };
    auto value = evaluate(fixup.expr, true);
    if (!value) {
      return fail(value.error());
    }
    Section& s = sections_[fixup.section];
    // Branches and jumps are settled here, never by relocation: the offset is target minus the
    // branch's own offset in bytes, so a label at 0x4 seen from a branch at 0x10 gives -12, and
    // isa::encode reports an offset its field cannot hold.
    if (fixup.kind == FixupKind::branch16 || fixup.kind == FixupKind::jump24) {
      if (!value->location || value->location->first != fixup.section) {
        return fail("branch target must be a label in the same section");
      }
      const std::int64_t offset = static_cast<std::int64_t>(value->location->second) +
                                  value->constant - static_cast<std::int64_t>(fixup.offset);
      auto in = isa::decode(read_u32(s.bytes, fixup.offset));
      if (offset < std::numeric_limits<std::int32_t>::min() ||
          offset > std::numeric_limits<std::int32_t>::max()) {
        return fail("branch offset is out of range");
      }
      in->offset = static_cast<std::int32_t>(offset);
      auto word = isa::encode(*in);
      if (!word) {
        return fail(word.error());
      }
      write_le(s.bytes, fixup.offset, *word, 4);
      return {};
    }
    // A constant target for .reloc fails, while a symbol or location goes on to become a
    // relocation with the given type.
    if (fixup.kind == FixupKind::raw && value->is_constant()) {
      return fail("a relocation needs a symbol");
    }
    const unsigned width = fixup.kind == FixupKind::half   ? 2
                           : fixup.kind == FixupKind::byte ? 1
                                                           : 4;
    // A constant is written straight into the bytes. setzi and call take 0 to UINT32_MAX in imm;
    // data takes the signed minimum to unsigned maximum of its width, so a half accepts -32768 to
    // 65535 and -1 is written as FF FF.
    if (value->is_constant()) {
      const std::int64_t v = value->constant;
      switch (fixup.kind) {
        case FixupKind::setzi:
        case FixupKind::call: {
          if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
            return fail(fmt::format("value {} is negative or beyond 32 bits", v));
          }
          auto in = isa::decode(read_u32(s.bytes, fixup.offset));
          in->imm = static_cast<std::uint32_t>(v);
          auto word = isa::encode(*in);
          if (!word) {
            return fail(word.error());
          }
          write_le(s.bytes, fixup.offset, *word, 4);
          return {};
        }
        default: {
          const std::int64_t low = -(std::int64_t{1} << (8 * width - 1));
          const std::int64_t high = (std::int64_t{1} << (8 * width)) - 1;
          if (v < low || v > high) {
            return fail(fmt::format("value {} does not fit in {} bits", v, 8 * width));
          }
          write_le(s.bytes, fixup.offset, static_cast<std::uint64_t>(v), width);
          return {};
        }
      }
    }
    // A value still holding a symbol or location becomes a relocation; each kind has its own fixed
    // type number and raw uses the number given to .reloc.
    Relocation r;
    r.offset = fixup.offset;
    switch (fixup.kind) {
      case FixupKind::setzi:
        r.type = 3;
        break;
      case FixupKind::call:
        r.type = 8;
        break;
      case FixupKind::word:
        r.type = 4;
        break;
      case FixupKind::half:
        r.type = 2;
        break;
      case FixupKind::byte:
        r.type = 1;
        break;
      case FixupKind::raw:
        r.type = fixup.type;
        break;
      default:
        break;
    }
    // A location targets its section's symbol with the offset folded into the addend, so a local
    // label at 0x20 plus 4 gives addend 0x24; a name targets that symbol with only the constant as
    // addend and marks it referenced.
    if (value->location) {
      r.target_section = value->location->first;
      r.addend = static_cast<std::int64_t>(value->location->second) + value->constant;
    } else {
      r.symbol = *value->symbol;
      r.addend = value->constant;
      symbol(*value->symbol).referenced = true;
    }
    s.relocations.push_back(std::move(r));
    return {};
  }

  [[nodiscard]] std::expected<Object, Diagnostic> finish() {
    // Global symbols referenced through a section location (only locals are) keep
    // their own name so the linker can bind them; locals become section-relative.
    for (const Fixup& fixup : fixups_) {
      // Fixups are applied in the order they were recorded, and the first failure ends assembly.
      ZEL_TRY(apply_fixup(fixup));
    }
    // Sizes are evaluated before the final pass and must reduce to a constant, as ".size f, . - f"
    // does: '.' was captured at the .size line and f in the same section cancels it.
    for (const SizeDirective& size : sizes_) {
      auto value = evaluate(size.expr, false);
      if (!value || !value->is_constant() || value->constant < 0 ||
          value->constant > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Diagnostic{size.file, size.line,
                                          fmt::format("size of {} is not a constant", size.name)});
      }
      symbol(size.name).size = static_cast<std::uint32_t>(value->constant);
    }
    Object object;
    object.source = file_;
    object.sections = std::move(sections_);
    std::vector<std::pair<std::size_t, std::string>> ordered;
    for (const auto& [name, info] : symbols_) {
      ordered.emplace_back(info.order, name);
    }
    // Sorting by order puts symbols in order of first mention.
    std::sort(ordered.begin(), ordered.end());
    std::vector<Symbol> locals;
    std::vector<Symbol> globals;
    std::vector<Symbol> undefined;
    for (const auto& [order, name] : ordered) {
      const SymbolInfo& info = symbols_.at(name);
      // ".L" names never reach the table; their uses were already turned into section locations.
      if (name.starts_with(".L")) {
        continue;
      }
      Symbol s;
      s.name = name;
      s.binding = info.binding;
      s.type = info.type;
      s.size = info.size;
      s.value = info.value;
      if (info.defined) {
        // A local .equ is dropped, while a global or weak one is kept as an absolute symbol.
        if (info.equ && info.binding == Binding::local) {
          continue;
        }
        s.section = info.section;
        s.absolute = info.equ;
        (info.binding == Binding::local ? locals : globals).push_back(std::move(s));
      } else if (info.referenced || info.binding != Binding::local) {
        if (s.binding == Binding::local) {
          s.binding = Binding::global;
        }
        undefined.push_back(std::move(s));
      }
    }
    // Concatenation gives the order the Object's symbols field describes: locals, then globals and
    // weaks, then undefined.
    object.symbols = std::move(locals);
    object.symbols.insert(object.symbols.end(), globals.begin(), globals.end());
    object.symbols.insert(object.symbols.end(), undefined.begin(), undefined.end());
    return object;
  }
};

}  // namespace

std::expected<Object, Diagnostic> assemble(std::string_view text, std::string_view file) {
  // A fresh Assembler per call, so no state carries over between texts.
  Assembler assembler(file);
  return assembler.run(text);
}

}  // namespace zel_sim::as
