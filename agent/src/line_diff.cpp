// The line diff shown in a change question, in the common unified format, and the breaking of
// over-long lines so the question stays readable.
#include <dtl/dtl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vellora/agent/plan.hpp"

namespace desk {

namespace {

constexpr std::size_t context_lines = 2;
constexpr std::size_t wrap_over = 240;    // bytes, line feed included
constexpr std::size_t piece_limit = 160;  // characters between breaks
constexpr std::size_t space_piece_limit = 61;

// Lines keep their line feed, so a last line without one differs from the same line with one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// One step of the edit script: a line of the current text, of the new text, or of both.
enum class Step : std::int8_t { remove, add, keep };

struct Edit {
  Step step;
  std::size_t line;  // index into the current text (remove, keep) or the new text (add)
};

// dtl works on small integer symbols: equal lines get equal numbers, so comparing is cheap.
struct Symbols {
  std::vector<std::uint32_t> current, next;
};

Symbols number_lines(const std::vector<std::string_view>& a,
                     const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  Symbols s;
  auto id = [&ids](std::string_view line) {
    return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  s.current.reserve(a.size());
  s.next.reserve(b.size());
  for (auto line : a) s.current.push_back(id(line));
  for (auto line : b) s.next.push_back(id(line));
  return s;
}

// The diff engine costs about (n + m) times the number of differing lines. When even a lower
// bound of that is beyond this, the changed block is shown as removed whole and added whole: the
// question is cut to 20,000 bytes anyway, and the planner must not stall on a rewritten file.
constexpr std::uint64_t engine_budget = 2'000'000'000ULL;

bool too_costly(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::uint64_t n = a.size(), m = b.size();
  if ((n + m) * std::min(n, m) <= engine_budget) return false;
  // Lines that cannot be matched (multiset difference) must be removed or added.
  std::unordered_map<std::uint32_t, std::int64_t> count;
  for (auto x : a) ++count[x];
  std::uint64_t common = 0;
  for (auto x : b)
    if (auto it = count.find(x); it != count.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  const std::uint64_t differing = n + m - 2 * common;
  return (n + m) * differing > engine_budget;
}

// The edit script, with the lines removed before the lines added inside each changed block, as
// the unified format writes them.
std::vector<Edit> edit_script(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b) {
  // Common lines at both ends are matched directly.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;

  std::vector<Edit> raw;
  for (std::size_t i = 0; i < head; ++i) raw.push_back({Step::keep, i});

  const std::vector<std::string_view> mid_a(a.begin() + static_cast<std::ptrdiff_t>(head),
                                            a.end() - static_cast<std::ptrdiff_t>(tail));
  const std::vector<std::string_view> mid_b(b.begin() + static_cast<std::ptrdiff_t>(head),
                                            b.end() - static_cast<std::ptrdiff_t>(tail));
  const Symbols sym = number_lines(mid_a, mid_b);
  if (mid_a.empty() || mid_b.empty() || too_costly(sym.current, sym.next)) {
    for (std::size_t i = 0; i < mid_a.size(); ++i) raw.push_back({Step::remove, head + i});
    for (std::size_t i = 0; i < mid_b.size(); ++i) raw.push_back({Step::add, head + i});
  } else {
    dtl::Diff<std::uint32_t, std::vector<std::uint32_t>> engine(sym.current, sym.next);
    engine.compose();
    // The script lists the lines in order; positions are counted here rather than taken from
    // dtl's own numbers.
    std::size_t ai = head, bi = head;
    for (const auto& step : engine.getSes().getSequence()) {
      if (step.second.type == dtl::SES_ADD)
        raw.push_back({Step::add, bi++});
      else if (step.second.type == dtl::SES_DELETE)
        raw.push_back({Step::remove, ai++});
      else {
        raw.push_back({Step::keep, ai++});
        ++bi;
      }
    }
  }
  for (std::size_t i = 0; i < tail; ++i) raw.push_back({Step::keep, a.size() - tail + i});

  // Within each run of changes, removals first.
  std::vector<Edit> out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i].step == Step::keep) {
      out.push_back(raw[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < raw.size() && raw[j].step != Step::keep) ++j;
    for (std::size_t k = i; k < j; ++k)
      if (raw[k].step == Step::remove) out.push_back(raw[k]);
    for (std::size_t k = i; k < j; ++k)
      if (raw[k].step == Step::add) out.push_back(raw[k]);
    i = j;
  }
  return out;
}

// "start,count", "start" for one line, and the line before for an empty range.
std::string range_text(std::size_t first, std::size_t count) {
  if (count == 0) return std::to_string(first) + ",0";
  if (count == 1) return std::to_string(first + 1);
  return std::to_string(first + 1) + "," + std::to_string(count);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool is_line_end(std::string_view ch) {
  return ch == "\n" || ch == "\r";
}

void wrap_line(std::string_view line, std::string& out) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t len = std::min(utf8_length(static_cast<unsigned char>(line[i])), line.size() - i);
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(line[i + k]) & 0xC0) != 0x80) len = k;  // broken sequence
    chars.push_back(line.substr(i, len));
    i += len;
  }
  std::size_t piece = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::string_view ch = chars[i];
    out += ch;
    ++piece;
    if (is_line_end(ch) || i + 1 == chars.size() || is_line_end(chars[i + 1])) continue;
    const bool breaker = ch == ">" || ch == "{" || ch == "}" || ch == ";";
    if (breaker || piece >= piece_limit || (ch == " " && piece >= space_piece_limit)) {
      out += " \u21A9\n";
      piece = 0;
    }
  }
}

}  // namespace

std::string wrap_long_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (auto line : split_lines(text)) {
    if (line.size() <= wrap_over)
      out += line;
    else
      wrap_line(line, out);
  }
  return out;
}

std::string line_diff(std::string_view current, std::string_view next) {
  const auto a = split_lines(current);
  const auto b = split_lines(next);
  const auto script = edit_script(a, b);

  // Lines of each text before every step, for the hunk headers.
  std::vector<std::size_t> a_before(script.size() + 1, 0), b_before(script.size() + 1, 0);
  for (std::size_t k = 0; k < script.size(); ++k) {
    a_before[k + 1] = a_before[k] + (script[k].step != Step::add ? 1 : 0);
    b_before[k + 1] = b_before[k] + (script[k].step != Step::remove ? 1 : 0);
  }

  // A hunk gathers changes while the unchanged run between them is at most twice the context.
  std::string out;
  std::size_t i = 0;
  while (i < script.size()) {
    while (i < script.size() && script[i].step == Step::keep) ++i;
    if (i == script.size()) break;
    const std::size_t first_change = i;
    std::size_t last_change = i;
    for (std::size_t j = i + 1; j < script.size();) {
      if (script[j].step != Step::keep) {
        last_change = j++;
        continue;
      }
      std::size_t run = 0;
      while (j + run < script.size() && script[j + run].step == Step::keep) ++run;
      if (j + run == script.size() || run > 2 * context_lines) break;
      j += run;
    }
    const std::size_t begin = first_change - std::min(first_change, context_lines);
    const std::size_t end = std::min(script.size(), last_change + 1 + context_lines);

    out += "@@ -" + range_text(a_before[begin], a_before[end] - a_before[begin]) + " +" +
           range_text(b_before[begin], b_before[end] - b_before[begin]) + " @@\n";
    for (std::size_t k = begin; k < end; ++k) {
      const Edit& e = script[k];
      switch (e.step) {
        case Step::keep:
          append_line(out, ' ', a[e.line]);
          break;
        case Step::remove:
          append_line(out, '-', a[e.line]);
          break;
        case Step::add:
          append_line(out, '+', b[e.line]);
          break;
      }
    }
    i = end;
  }
  return out;
}

}  // namespace desk
