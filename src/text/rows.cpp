/*
 * Turns recognised lines into keyed rows of text. merge_lines_by_bbox drops low-confidence and
 * blank lines, sorts fragments by vertical centre then x, and groups them against each group's
 * running mean centre; join_group then joins each group left to right. normalize_text keeps only
 * letters, digits and CJK ideographs, lower-cased, and text_hash digests that, so rows differing
 * only in case, spacing or punctuation share a key. unique_lines checks keys against a set the
 * caller keeps across calls, and filter_ocr_lines_by_text maps kept rows back to their lines by
 * key.
 */
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "text/digest.hpp"
#include "text/text.hpp"
#include "unicode/unicode.hpp"

namespace bm::text {

namespace {

// Code point at byte i (advancing i); a negative value for an ill-formed sequence.
UChar32 next_code_point(std::string_view s, std::int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

bool counts(UChar32 c) {
  if (c < 0)
    return false;
  if (c < 0x80)  // ASCII: the letters are the Alphabetic ones, the digits the only numbers
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0x4E00 && c <= 0x9FFF)
    return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
    return true;
  // Numbers of any script count, including letter numbers such as Roman numerals.
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Full default lower-case mapping (root locale, so final sigma but no language rules).
std::string to_lower(std::string s) {
  // Pure ASCII takes a byte-wise path that changes only A to Z, the same result as the full
  // mapping, without calling ICU.
  if (std::all_of(s.begin(), s.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    for (char& ch : s) {
      if (ch >= 'A' && ch <= 'Z')
        ch = static_cast<char>(ch - 'A' + 'a');
    }
    return s;
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(s.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())),
                            sink, nullptr, err);
  // On failure the partly written output is discarded and the input comes back unchanged, not
  // lower-cased.
  if (U_FAILURE(err))
    return s;
  return out;
}

// a < b with an unordered pair (a NaN) counting as equal; NaN is placed after every number so
// that the order stays a strict weak ordering and the sort always ends.
bool less_nan_last(double a, double b) {
  const bool an = std::isnan(a);
  const bool bn = std::isnan(b);
  // Example: (1, NaN) gives true, (NaN, 1) and (NaN, NaN) give false, so every NaN ranks after all
  // numbers and NaNs tie with each other.
  if (an || bn)
    return !an && bn;
  return a < b;
}

}  // namespace

std::vector<std::string> merge_lines_by_bbox(const std::vector<OcrLine>& lines,
                                             double row_threshold, double min_confidence) {
  std::vector<RowFragment> fragments;
  fragments.reserve(lines.size());
  for (const auto& line : lines) {
    // Written negated so that a NaN confidence is dropped too.
    if (!(line.confidence >= min_confidence))
      continue;
    const auto text = unicode::trim_white_space(line.text);
    if (text.empty())
      continue;
    // The row key is the vertical centre, e.g. y 10 and h 20 give 20.
    fragments.push_back(
        RowFragment{std::string(text), line.bbox.y + line.bbox.h * 0.5, line.bbox.x});
  }
  std::vector<std::string> rows;
  if (fragments.empty())
    return rows;
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const RowFragment& a, const RowFragment& b) {
                     if (less_nan_last(a.center_y, b.center_y))
                       return true;
                     if (less_nan_last(b.center_y, a.center_y))
                       return false;
                     return less_nan_last(a.x, b.x);
                   });
  std::vector<RowFragment> group;
  double sum = 0;
  auto close = [&] {
    rows.push_back(join_group(group));
    group.clear();
    sum = 0;
  };
  for (auto& f : fragments) {
    if (!group.empty()) {
      const double mean = sum / static_cast<double>(group.size());
      // Example with threshold 5: centres 20 and 22 give mean 21, so 25 joins (4 < 5) and 27
      // closes the row (6 is not < 5). Negated so that a NaN centre or threshold always starts a
      // new row.
      if (!(std::fabs(f.center_y - mean) < row_threshold))
        close();
    }
    sum += f.center_y;
    group.push_back(std::move(f));
  }
  close();
  return rows;
}

std::string join_group(const std::vector<RowFragment>& group) {
  std::vector<const RowFragment*> order;
  order.reserve(group.size());
  for (const auto& f : group)
    order.push_back(&f);
  // Sorting pointers avoids copying the texts; a NaN x goes last.
  std::stable_sort(order.begin(), order.end(), [](const RowFragment* a, const RowFragment* b) {
    return less_nan_last(a->x, b->x);
  });
  std::string out;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += order[i]->text;
  }
  return out;
}

std::string normalize_text(std::string_view text) {
  const auto s = unicode::trim_white_space(text);
  std::string kept;
  kept.reserve(s.size());
  const auto size = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < size;) {
    const auto byte = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (byte < 0x80) {
      if (counts(byte))
        kept.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const std::int32_t start = i;
    // next_code_point moves i past the sequence; an ill-formed one decodes negative, so it is
    // dropped and its bytes skipped.
    if (counts(next_code_point(s, i)))
      kept.append(s.data() + start, static_cast<size_t>(i - start));
  }
  return to_lower(std::move(kept));
}

std::string text_hash(std::string_view text) {
  const auto n = normalize_text(text);
  // Text with no kept characters, such as punctuation only, has the empty key rather than a
  // digest.
  if (n.empty())
    return {};
  return md5_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()));
}

std::pair<std::vector<std::string>, std::uint64_t> unique_lines(
    const std::vector<std::string>& rows, SeenKeys& seen_keys) {
  std::vector<std::string> fresh;
  std::uint64_t duplicates = 0;
  for (const auto& row : rows) {
    auto key = text_hash(row);
    // Rows with an empty key count neither as fresh nor as repeats.
    if (key.empty())
      continue;
    // A repeat within rows itself also counts, since its first copy was just inserted.
    if (seen_keys.insert(std::move(key)).second)
      fresh.push_back(row);
    else
      ++duplicates;
  }
  return {std::move(fresh), duplicates};
}

std::vector<OcrLine> filter_ocr_lines_by_text(const std::vector<OcrLine>& lines,
                                              const std::vector<std::string>& kept_rows) {
  std::vector<OcrLine> out;
  if (kept_rows.empty())
    return out;
  std::unordered_map<std::string, std::int64_t> remaining;
  // Counts per key, e.g. kept rows Ok and OK give their shared key a count of 2, so only the first
  // two lines with that key are copied.
  for (const auto& row : kept_rows)
    ++remaining[text_hash(row)];
  for (const auto& line : lines) {
    auto it = remaining.find(text_hash(line.text));
    if (it != remaining.end() && it->second >= 1) {
      --it->second;
      out.push_back(line);
    }
  }
  return out;
}

bool detect_loading(const std::vector<std::string>& rows) {
  // Markers are lowered once with the same mapping as the rows and matched as substrings of each
  // lowered row.
  static const std::string kMarkers[] = {to_lower("正在加载"), to_lower("加载中"),
                                         to_lower("loading")};
  for (const auto& row : rows) {
    const auto lower = to_lower(std::string(row));
    for (const auto& marker : kMarkers) {
      if (lower.find(marker) != std::string::npos)
        return true;
    }
  }
  return false;
}

}  // namespace bm::text
