/*
 * Reads, checks and writes the service settings through a table of rows, each naming a section,
 * key, type, default text and a pointer to one ServiceSettings member. SetFromFileText parses file
 * text into the member by the row's type and then runs CheckValue, which checks range, allowed
 * values or text rules and trims text in place. DefaultSettings sends every row's default through
 * that same path. FileText writes a member back as file text, and ValuesDiffer and
 * StreamSettingsDiffer compare settings one row at a time.
 */
#include "common/settings.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/log.h"
#include "common/settings_values.h"


namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  // Compares byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Visits the field of row in settings with its type.
template <typename Settings, typename Visitor>
decltype(auto) VisitField(const SettingRow& row, Settings& settings, Visitor&& visit) {
  // row.field is a variant of member pointers, and visit gets the member of that type, const when
  // settings is const.
  return std::visit([&](auto member) -> decltype(auto) { return visit(settings.*member); }, row.field);
}

// What the name of a metrics file ends in: node_exporter's textfile collector reads only these.
constexpr std::string_view kMetricsFileSuffix = ".prom";

std::string ProblemText(const SettingRow& row, const std::string& what) { return row.QualifiedKey() + " " + what; }

}  // namespace

std::string SettingRow::QualifiedKey() const {
  // A row in section "Net" with key "Port" gives "Net.Port"; rows in Main or in no section give
  // the bare key.
  if (section.empty() || section == "Main") return std::string(key);
  return std::string(section) + "." + std::string(key);
}

const SettingRow* FindSettingRow(std::string_view section, std::string_view key) {
  for (const SettingRow& row : SettingRows())
    if (row.InFile() && SameLetters(row.section, section) && SameLetters(row.key, key)) return &row;
  return nullptr;
}

std::vector<const SettingRow*> ConfigAttributeRows() {
  std::vector<const SettingRow*> rows;
  for (const SettingRow& row : SettingRows())
    if (row.position > 0) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const SettingRow* a, const SettingRow* b) { return a->position < b->position; });
  return rows;
}

ServiceSettings DefaultSettings() {
  ServiceSettings s;
  // Problems are not returned, and text defaults come out trimmed, because each default goes
  // through the same parse and check.
  for (const SettingRow& row : SettingRows()) SetFromFileText(row, row.defaultText, s);
  return s;
}

std::string FileText(const ServiceSettings& settings, const SettingRow& row) {
  return VisitField(row, settings, [](const auto& value) -> std::string {
    using T = std::decay_t<decltype(value)>;
    // Booleans are written as "1"/"0"; integers and format codes as signed decimal.
    if constexpr (std::is_same_v<T, bool>)
      return value ? "1" : "0";
    else if constexpr (std::is_same_v<T, std::string>)
      return value;
    else if constexpr (std::is_same_v<T, AudioFilterKind>)
      return AudioFilterIniText(value);
    else
      return std::to_string(static_cast<std::int64_t>(value));
  });
}

ValueProblem CheckValue(const SettingRow& row, ServiceSettings& settings) {
  switch (row.type) {
    case SettingType::integer: {
      // row.type must match the member type in row.field, otherwise std::get throws
      // std::bad_variant_access.
      const std::int32_t v = settings.*std::get<std::int32_t ServiceSettings::*>(row.field);
      if (!row.range.Holds(v))
        return ProblemText(row, "must lie between " + std::to_string(row.range.min) + " and " +
                                    std::to_string(row.range.max));
      // An empty list allows any value in range; a list {44100, 48000} rejects 32000 with "must be
      // one of 44100, 48000".
      if (!row.only.empty() && std::find(row.only.begin(), row.only.end(), v) == row.only.end()) {
        std::string values;
        for (const std::int32_t allowed : row.only)
          values += (values.empty() ? "" : ", ") + std::to_string(allowed);
        return ProblemText(row, "must be one of " + values);
      }
      return {};
    }
    case SettingType::text: {
      std::string& v = settings.*std::get<std::string ServiceSettings::*>(row.field);
      // Control characters are looked for before trimming, and the trimmed text is written back
      // into settings even when a later check fails.
      if (HasControlCharacter(v)) return ProblemText(row, "holds a control character");
      v = TrimBlanks(v);
      if (v.size() > row.maxBytes)
        return ProblemText(row, "is longer than " + std::to_string(row.maxBytes) + " bytes");
      if (row.rule == TextRule::notEmpty && v.empty()) return ProblemText(row, "must not be empty");
      if (row.rule == TextRule::metricsFile && !v.empty()) {
        if (v.front() != '/') return ProblemText(row, "must be an absolute path");
        // v starts with '/', so rfind always finds a slash; "/data/.prom" is rejected because the
        // name must be longer than the suffix.
        const std::string_view name = std::string_view(v).substr(v.rfind('/') + 1);
        if (name.size() <= kMetricsFileSuffix.size() || !name.ends_with(kMetricsFileSuffix))
          return ProblemText(row, "must name a file ending in " + std::string(kMetricsFileSuffix));
      }
      return {};
    }
    case SettingType::audioFormat:
      if (!IsDefinedAudioFormat(settings.*std::get<AudioFormatCode ServiceSettings::*>(row.field)))
        return ProblemText(row, "is not a defined format");
      return {};
    case SettingType::boolean:
    // Booleans and filters need no check here: their parsing already limits the values.
    case SettingType::audioFilter:
      return {};
  }
  return {};
}

ValueProblem SetFromFileText(const SettingRow& row, std::string_view text, ServiceSettings& settings) {
  const std::string t(text);
  switch (row.type) {
    case SettingType::boolean:
    case SettingType::integer:
    case SettingType::audioFormat: {
      std::int32_t v = 0;
      // A boolean takes any whole number, so "2" and "0x10" both set it true.
      if (!ParseIniInteger(t, v)) return ProblemText(row, "must be a whole number");
      if (row.type == SettingType::boolean) {
        settings.*std::get<bool ServiceSettings::*>(row.field) = v != 0;
      } else if (row.type == SettingType::integer) {
        settings.*std::get<std::int32_t ServiceSettings::*>(row.field) = v;
      } else {
        // A format code is checked before it is stored; on a problem the member keeps its old
        // value.
        if (!IsDefinedAudioFormat(v)) return ProblemText(row, "is not a defined format");
        settings.*std::get<AudioFormatCode ServiceSettings::*>(row.field) = static_cast<AudioFormatCode>(v);
      }
      break;
    }
    case SettingType::audioFilter:
      // The names must match exactly, including case.
      if (t != "afNone" && t != "afBand" && t != "afNoise")
        return ProblemText(row, "must be afNone, afBand or afNoise");
      settings.*std::get<AudioFilterKind ServiceSettings::*>(row.field) = AudioFilterFromIniText(t);
      break;
    case SettingType::text:
      settings.*std::get<std::string ServiceSettings::*>(row.field) = t;
      break;
  }
  // Every type ends in CheckValue, so a problem comes back with the new value already stored.
  return CheckValue(row, settings);
}

bool ValuesDiffer(const SettingRow& row, const ServiceSettings& a, const ServiceSettings& b) {
  return std::visit([&](auto member) { return a.*member != b.*member; }, row.field);
}

bool StreamSettingsDiffer(const ServiceSettings& a, const ServiceSettings& b) {
  // Only rows marked restartsStream count toward a stream restart.
  return std::any_of(SettingRows().begin(), SettingRows().end(),
                     [&](const SettingRow& row) { return row.restartsStream && ValuesDiffer(row, a, b); });
}

std::string DefaultSessionName() { return "Tolvane on " + GetLocalComputerName(); }

std::string EffectiveSessionName(const ServiceSettings& settings) {
  return settings.SessionName.empty() ? DefaultSessionName() : settings.SessionName;
}

std::string GetSubnetBroadcast() {
  char name[65] = {};
  // The name buffer holds 65 bytes but gethostname gets 64, so the last byte stays zero even when
  // the name is cut short.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return {};
  std::string last;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // Only the last IPv4 address in the resolver's list is kept.
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) last = text;
  }
  freeaddrinfo(list);
  const auto d1 = last.find('.');
  const auto d2 = d1 == std::string::npos ? d1 : last.find('.', d1 + 1);
  const auto d3 = d2 == std::string::npos ? d2 : last.find('.', d2 + 1);
  if (d3 == std::string::npos) return {};
  return last.substr(0, d3 + 1) + "255";
}

bool ParseIniInteger(const std::string& text, std::int32_t& value) {
  std::string t = text;
  int base = 10;
  // A bare "0x" stays decimal; strtoll then stops at the 'x', so the text is rejected.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t = t.substr(2);
    base = 16;
  }
  if (t.empty()) return false;
  // No sign, space or prefix may follow the "0x"; decimal values may carry a sign.
  if (base == 16 && !std::isxdigit(static_cast<unsigned char>(t[0]))) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, base);
  if (errno != 0 || end == t.c_str() || *end != '\0') return false;
  if (base == 10 && (v < INT32_MIN || v > INT32_MAX)) return false;
  if (base == 16 && v > 0xFFFFFFFFLL) return false;
  // Hex keeps its bits: "0xFFFFFFFF" gives -1 and "0x80000000" gives INT32_MIN.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

bool IsDefinedAudioFormat(std::int64_t value) { return value >= g711u && value <= opus; }

std::string AudioFilterIniText(AudioFilterKind filter) {
  switch (filter) {
    case afNone: return "afNone";
    case afBand: return "afBand";
    // Any value other than afNone or afBand is written as "afNoise".
    default: return "afNoise";
  }
}

AudioFilterKind AudioFilterFromIniText(const std::string& text) {
  if (text == "afNone") return afNone;
  if (text == "afBand") return afBand;
  // Unknown text maps to afNoise; SetFromFileText rejects other text before it calls this.
  return afNoise;
}
