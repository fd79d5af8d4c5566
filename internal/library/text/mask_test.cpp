// The masker against what a hostile peer echoes: the tool's own words
// survive whatever the secret, and a secret long enough to mask shows in no
// form.
#include "internal/library/text/mask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/library/text/base64.hpp"

namespace brimwell::text {
namespace {

using ::testing::HasSubstr;

// The encodings below are written out here rather than taken from the
// masker, so that a form it leaves out shows.
std::string eachByte(const std::string& s, const char* format) {
  std::string out;
  char buf[8];
  for (unsigned char ch : s) {
    std::snprintf(buf, sizeof buf, format, ch);
    out += buf;
  }
  return out;
}

// The code points of `s`, which holds one- and two-byte UTF-8 characters
// only.
std::vector<unsigned> codePoints(const std::string& s) {
  std::vector<unsigned> out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(((ch & 0x1fu) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3fu));
    }
  }
  return out;
}

std::string eachCharacter(const std::string& s, const char* format) {
  std::string out;
  char buf[16];
  for (unsigned cp : codePoints(s)) {
    std::snprintf(buf, sizeof buf, format, cp);
    out += buf;
  }
  return out;
}

std::string utf16le(const std::string& s) {
  std::string out;
  for (unsigned cp : codePoints(s)) {
    out.push_back(static_cast<char>(cp & 0xff));
    out.push_back(static_cast<char>(cp >> 8));
  }
  return out;
}

std::string halves(const std::string& s, const std::string& between) {
  return s.substr(0, s.size() / 2) + between + s.substr(s.size() / 2);
}

std::string upper(std::string s) {
  for (char& ch : s) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  return s;
}

struct Encoding {
  const char* name;
  std::function<std::string(const std::string&)> encode;
  bool cut = false;  // drops a character: masked when what is left is long enough
  // Characters beside the mask that may stay: base64 carries the bits of
  // the neighbours and padding there.
  size_t spare = 0;
};

const std::vector<Encoding>& Encodings() {
  static const std::vector<Encoding> encodings = {
      {"as written", [](const std::string& s) { return s; }},
      {"in upper case", upper},
      {"JSON, every character a \\u escape", [](const std::string& s) { return eachCharacter(s, "\\u%04X"); }},
      {"percent-encoded, every byte", [](const std::string& s) { return eachByte(s, "%%%02X"); }},
      {"percent-encoded, lower-case hex", [](const std::string& s) { return eachByte(s, "%%%02x"); }},
      {"base64", [](const std::string& s) { return EncodeBase64(s); }, false, 3},
      {"base64, one byte into a text", [](const std::string& s) { return EncodeBase64("x" + s + "yz"); }, false, 8},
      {"base64, two bytes into a text", [](const std::string& s) { return EncodeBase64("xy" + s + "z"); }, false, 8},
      {"base64url",
       [](const std::string& s) {
         std::string b = EncodeBase64(s);
         for (char& ch : b) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
         return b;
       },
       false, 3},
      {"hex", [](const std::string& s) { return eachByte(s, "%02x"); }},
      {"HEX", [](const std::string& s) { return eachByte(s, "%02X"); }},
      {"quoted-printable with a soft line break", [](const std::string& s) { return halves(eachByte(s, "=%02X"), "=\r\n"); }},
      {"HTML decimal entities", [](const std::string& s) { return eachCharacter(s, "&#%u;"); }},
      {"HTML hex entities", [](const std::string& s) { return eachCharacter(s, "&#x%X;"); }},
      {"UTF-16LE", utf16le},
      {"split by a line break", [](const std::string& s) { return halves(s, "\n"); }},
      {"split by CRLF and an indent", [](const std::string& s) { return halves(s, "\r\n  "); }},
      {"cut one character short", [](const std::string& s) { return s.substr(0, s.size() - 1); }, true},
      {"without its first character", [](const std::string& s) { return s.substr(1); }, true},
  };
  return encodings;
}

// Secret × the tool's words around it × encoding. The stand-in for standard
// error's last pass is the masker the command builds: the run's secrets,
// its progress prefix kept.
TEST(MaskerTest, TheToolsWordsSurviveAndALongSecretShowsInNoForm) {
  const struct {
    const char* secret;
    bool masked;  // long enough to be masked
  } secrets[] = {
      {"a", false},  {"e", false},         {"5", false},     {"x", false},
      {"http", false}, {"brimwel", false}, {"brimwell", true}, {"T3-Frost-Loom-8#", true},
      {"INV-S3CRET-2027", true}, {"P\xc3\xa4sswort/\"8#x", true},
  };
  // The tool's words before and after what a peer echoed.
  const struct {
    const char* before;
    const char* after;
  } texts[] = {
      {"[brimwell] registering admin mt@example.test @ http://127.0.0.1:8888: HTTP 409:", "(HTTP 409)"},
      {"[brimwell] tenant_admin role_id=6b3c3a9f28876e01c2d4b5a7 assigned", "role_id=6b3c3a9f28876e01c2d4b5a7"},
      {"mongo: new model: context deadline expired: HTTP 409", "expired"},
  };
  for (const auto& secret : secrets) {
    const Masker masker = Masker({secret.secret}).Keeping({"[brimwell] "});
    for (const auto& text : texts) {
      for (const Encoding& encoding : Encodings()) {
        SCOPED_TRACE(std::string(secret.secret) + ", " + text.before + ", " + encoding.name);
        const std::string echoed = encoding.encode(secret.secret);
        const std::string line = std::string(text.before) + " " + echoed + " " + text.after;
        const std::string out = masker.Mask(line);
        if (!secret.masked) {
          EXPECT_EQ(out, line) << "a secret too short to mask changes nothing";
          continue;
        }
        const bool shortest = std::string(secret.secret).size() == kShortestMaskedSecret;
        if (encoding.cut && shortest) continue;
        // Only the tool's words that are not the secret itself survive.
        ASSERT_THAT(out, ::testing::StartsWith(std::string(text.before) + " "));
        ASSERT_THAT(out, ::testing::EndsWith(" " + std::string(text.after)));
        std::string left = out.substr(std::string(text.before).size() + 1);
        left.resize(left.size() - std::string(text.after).size() - 1);
        EXPECT_THAT(left, HasSubstr(std::string(kSecretMask)));
        for (const Encoding& other : Encodings()) {
          if (other.cut && shortest) continue;
          EXPECT_THAT(left, Not(HasSubstr(other.encode(secret.secret)))) << other.name;
        }
        for (size_t at; (at = left.find(kSecretMask)) != std::string::npos;) left.erase(at, kSecretMask.size());
        EXPECT_LE(left.size(), encoding.spare) << "left beside the mask: " << left;
      }
    }
  }
}

// The command's own prefix stays even where it is the secret.
TEST(MaskerTest, KeptWordsStayAndTheRestOfTheSecretIsMasked) {
  const Masker masker = Masker({"brimwell", "well] registered"}).Keeping({"[brimwell] "});
  EXPECT_EQ(masker.Mask("[brimwell] registering brimwell"), "[brimwell] registering ******");
  EXPECT_EQ(masker.Mask("[brimwell] registered"), "[brimwell] ******");
  EXPECT_EQ(Masker({"brimwell"}).Mask("[brimwell] x"), "[******] x");
}

TEST(MaskerTest, ATooShortSecretIsWarnedAbout) {
  EXPECT_EQ(ShortSecretWarning("-password", "abc"), "-password of fewer than 8 bytes cannot be masked in peers' answers");
  EXPECT_EQ(ShortSecretWarning("-password", ""), "");
  EXPECT_EQ(ShortSecretWarning("-invite", "R4VASTON"), "");
}

}  // namespace
}  // namespace brimwell::text
