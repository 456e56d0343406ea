/*
 * Runs a regular expression once over a subject and keeps the results, converting code page 936
 * text to UTF-16 for the engine and back again for callers. Compile replaces the engine, the
 * stored subject and the match list. Every reader works only from these three members, so before
 * any Compile the readers give empty text, 0 or nullptr. Match indexes and group indexes are
 * 1-based and are checked in one place. Positions come from searching the converted subject for
 * the returned text, not from the engine's offsets.
 */
#include "script/regex_object.h"

#include "base/text.h"
#include "platform/codepage/codepage.h"

namespace qm {
namespace {

// "#引号" in code page 936.
constexpr std::string_view kQuotePlaceholder = "#\xD2\xFD\xBA\xC5";

}  // namespace

bool RegexObject::Compile(const Text& pattern, const Text& subject, std::optional<bool> caseSensitive,
                          std::optional<bool> multiline, std::optional<bool> global,
                          std::optional<bool> quotePlaceholder) {
  // Dropping the old matches first means that a run whose Execute yields nothing leaves
  // matchCollection null. Compile then returns false, and GetMatchCount gives 0 rather than the
  // count from an earlier run.
  regexEngine.reset();
  matchCollection.reset();

  regexEngine = std::make_shared<RegexEngine>();
  // An absent flag becomes false, so case is ignored: value_or(false) gives false, and the
  // negation sets IgnoreCase to true.
  regexEngine->SetIgnoreCase(!caseSensitive.value_or(false));
  regexEngine->SetMultiline(multiline.value_or(true));
  regexEngine->SetSingleline(true);
  regexEngine->SetGlobal(global.value_or(true));
  // The swap happens on the code page 936 bytes before conversion, because the placeholder
  // constant is itself in code page 936.
  const Text effective =
      quotePlaceholder.value_or(false) ? Replace(pattern, kQuotePlaceholder, "\"") : pattern;
  regexEngine->SetPattern(Cp936ToUtf16(effective));

  subjectValue = Cp936ToUtf16(subject);
  if (auto matches = regexEngine->Execute(*subjectValue)) {
    matchCollection = std::make_shared<const RegexMatches>(std::move(*matches));
  }
  return matchCollection != nullptr;
}

Text RegexObject::GetPattern() const { return regexEngine ? Utf16ToCp936(regexEngine->Pattern()) : Text(); }

Text RegexObject::ReplaceMatches(const Text& replacement) const {
  if (!regexEngine || !subjectValue) return {};
  const auto replaced = regexEngine->Replace(*subjectValue, Cp936ToUtf16(replacement));
  return replaced ? Utf16ToCp936(*replaced) : Text();
}

std::int32_t RegexObject::GetMatchCount() const {
  return matchCollection ? static_cast<std::int32_t>(matchCollection->size()) : 0;
}

const RegexMatch* RegexObject::Match(std::int32_t matchIndex) const {
  // With three matches, indexes 1 to 3 map to elements 0 to 2. Index 0, a negative index or index
  // 4 gives nullptr.
  if (!matchCollection || matchIndex < 1 || static_cast<std::size_t>(matchIndex) > matchCollection->size()) {
    return nullptr;
  }
  return &(*matchCollection)[static_cast<std::size_t>(matchIndex) - 1];
}

Text RegexObject::GetMatchText(std::int32_t matchIndex, std::int32_t* position) const {
  const RegexMatch* match = Match(matchIndex);
  Text text = match ? Utf16ToCp936(match->value) : Text();
  // With no match, the text is empty and the search starts at 0. Find treats a start of 0 as 1, so
  // in a non-empty subject the position comes out as 0.
  if (position != nullptr) *position = FindPosition(text, match ? match->firstIndex : 0);
  return text;
}

Text RegexObject::GetSubmatchText(std::int32_t matchIndex, std::int32_t groupIndex,
                                  std::int32_t* position) const {
  const RegexMatch* match = Match(matchIndex);
  Text text;
  // Group 0 is rejected here; groupIndex 1 reads subMatches[0].
  if (match && groupIndex >= 1 && static_cast<std::size_t>(groupIndex) <= match->subMatches.size()) {
    text = Utf16ToCp936(match->subMatches[static_cast<std::size_t>(groupIndex) - 1]);
  }
  // The position is the first place the group's text appears at or after the start of the match.
  // That place can be earlier than where the group itself matched.
  if (position != nullptr) *position = FindPosition(text, match ? match->firstIndex : 0);
  return text;
}

std::int32_t RegexObject::GetSubmatchCount() const {
  // With no matches this returns 0.
  const RegexMatch* first = Match(1);
  return first ? static_cast<std::int32_t>(first->subMatches.size()) : 0;
}

// The match start counts wide characters; used as a 1-based byte position it
// never lies after the match, so the text is searched for from there. The
// search ignores case exactly when the regex does not: callers rely on that.
std::int32_t RegexObject::FindPosition(const Text& text, std::int32_t firstIndex) const {
  // The subject is converted back so that offsets count code page 936 bytes, not UTF-16 units.
  const Text subject = subjectValue ? Utf16ToCp936(*subjectValue) : Text();
  const Text ignoreCaseText = regexEngine ? (regexEngine->IgnoreCase() ? "-1" : "0") : "";
  const int found = Find(subject, text, firstIndex, /*ignoreCase=*/ignoreCaseText == "0");
  // Find gives a 1-based position or -1. A hit at byte 5 therefore becomes 4, and no hit becomes
  // -2.
  return found - 1;
}

}  // namespace qm
