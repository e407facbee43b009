/*
 * Scores one frame's recognised lines against the texts the frame is known to show. Text is first
 * normalised to code points without blanks. Lines at confidence 0.5 or more are then matched in
 * two passes: exact matches, or two adjacent whole texts joined, come first; leftover lines go to
 * the nearest unused whole text at similarity 0.6 or more and count as misreadings. Whole texts
 * left unmatched are missed and cost their full length in errors.
 */
#include "native/line_score.hpp"

#include <algorithm>

namespace bm::testing {

namespace {

// Blanks dropped and full-width forms read as their ASCII twins, as the end-to-end checks do.
std::u32string norm(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Sequence length from the UTF-8 lead byte; a stray continuation byte counts as one.
    const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Keeps the lead byte's payload bits: for n = 3 the mask is 0xFF >> 4 = 0x0F.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    // Stops at the string's end, so a truncated sequence yields a partial code point instead of
    // reading past the buffer.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp == U' ' || cp == U'\t' || cp == 0x3000)
      continue;
    // Full-width '！' to '～' map onto '!' to '~': U+FF21 'Ａ' becomes 0x21 + 0x20 = 0x41 'A'.
    if (cp >= 0xFF01 && cp <= 0xFF5E)
      cp = cp - 0xFF01 + 0x21;
    out.push_back(cp);
  }
  return out;
}

// Levenshtein distance with two rolling rows; after each swap `prev` holds row i, so the answer is
// prev[b.size()]. "kitten" against "sitting" gives 3.
std::size_t distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

double similarity(const std::u32string& a, const std::u32string& b) {
  const std::size_t n = std::max(a.size(), b.size());
  // Two empty texts score 1; "abcd" against "abce" gives 1 - 1/4 = 0.75.
  return n == 0 ? 1.0 : 1.0 - static_cast<double>(distance(a, b)) / static_cast<double>(n);
}

struct Truth {
  std::string raw;
  std::u32string text;
  // Set once a recognised line has claimed this text, so each expected text is matched at most
  // once.
  bool used = false;
};

// A missing key gives an empty list; present entries are read as strings.
std::vector<Truth> texts(const nlohmann::json& j, const char* key) {
  std::vector<Truth> out;
  if (j.contains(key)) {
    for (const auto& t : j[key])
      out.push_back({t.get<std::string>(), norm(t.get<std::string>())});
  }
  return out;
}

Truth* exact(std::vector<Truth>& v, const std::u32string& t) {
  for (Truth& x : v) {
    if (!x.used && x.text == t)
      return &x;
  }
  return nullptr;
}

// Returns the unused entry with the highest similarity, the first one on ties, and writes its
// score to `best`; with no unused entry it returns nullptr and leaves best at -1.
Truth* nearest(std::vector<Truth>& v, const std::u32string& t, double& best) {
  Truth* found = nullptr;
  best = -1;
  for (Truth& x : v) {
    const double s = similarity(x.text, t);
    if (!x.used && s > best) {
      best = s;
      found = &x;
    }
  }
  return found;
}

}  // namespace

double line_similarity(const std::string& a, const std::string& b) {
  return similarity(norm(a), norm(b));
}

FrameScore score_frame(const nlohmann::json& truth, const std::vector<OcrLine>& lines) {
  std::vector<Truth> whole = texts(truth, "whole"), cut = texts(truth, "cut"),
                     optional = texts(truth, "optional");
  FrameScore s;
  s.whole = static_cast<int>(whole.size());
  for (const Truth& w : whole)
    s.characters += static_cast<int>(w.text.size());
  // Exact readings first, so that a misreading never takes the place of an exact one.
  std::vector<const OcrLine*> rest;
  for (const OcrLine& l : lines) {
    const std::u32string t = norm(l.text);
    // Low-confidence or blank lines are neither matched nor counted as spurious.
    if (l.confidence < 0.5 || t.empty())
      continue;
    if (Truth* w = exact(whole, t)) {
      w->used = true;
      ++s.read;
      continue;
    }
    // A line equal to a cut or optional text is accepted without scoring; those entries are never
    // marked used, so repeats also pass.
    if (exact(cut, t) != nullptr || exact(optional, t) != nullptr)
      continue;
    // Two neighbouring lines of one visual row (a header's two ends) read as one.
    bool pair = false;
    // Only the first adjacent unused pair whose concatenation equals the line is taken.
    for (std::size_t k = 0; k + 1 < whole.size() && !pair; ++k) {
      if (!whole[k].used && !whole[k + 1].used && whole[k].text + whole[k + 1].text == t) {
        whole[k].used = whole[k + 1].used = true;
        s.read += 2;
        pair = true;
      }
    }
    if (!pair)
      rest.push_back(&l);
  }
  for (const OcrLine* l : rest) {
    const std::u32string t = norm(l->text);
    double sim = 0, optional_sim = 0;
    Truth* w = nearest(whole, t, sim);
    nearest(optional, t, optional_sim);
    // Ties go to the optional text: a line at least as close to an optional text, at 0.6 or more,
    // is not scored.
    if (optional_sim >= 0.6 && optional_sim >= sim)
      continue;
    if (w != nullptr && sim >= 0.6) {
      w->used = true;
      s.misread.push_back(w->raw + " -> " + l->text);
      // A misreading costs its edit distance, while a missed line costs its whole length below.
      s.errors += static_cast<int>(distance(w->text, t));
    } else {
      s.spurious.push_back(l->text);
    }
  }
  for (const Truth& w : whole) {
    if (!w.used) {
      s.missed.push_back(w.raw);
      s.errors += static_cast<int>(w.text.size());
    }
  }
  return s;
}

}  // namespace bm::testing
