#include <gtest/gtest.h>

#include "Errors/Error.h"
#include "Text/Format.h"
#include "Values/Url.h"
#include "Values/Value.h"

using namespace platform;

TEST(UrlTest, ReadsComponentsAsThePlatformDoes) {
  auto url = Url::fromString("HTTP://user@[fe80::1%25eth0]:8080/a%20b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_TRUE(url->hasScheme("Http"));
  EXPECT_EQ(url->host(), "fe80::1%eth0");
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->path(), "/a%20b");
  EXPECT_EQ(url->decodedPath(), "/a b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_EQ(url->pathAndQuery(), "/a%20b?x=1");
  EXPECT_EQ(url->absoluteString(), "HTTP://user@[fe80::1%25eth0]:8080/a%20b?x=1#top");
}

TEST(UrlTest, DecodesHostsAndKeepsEscapedSerials) {
  EXPECT_EQ(Url::fromString("nexausb://SN%2F1/")->host(), "SN/1");
  EXPECT_EQ(Url::fromString("http://h%2541/")->host(), "h%41");
  EXPECT_EQ(Url::fromString("http://[::1]/")->host(), "::1");
  EXPECT_EQ(Url::fromString("http://h/")->port(), -1);
  EXPECT_EQ(Url::fromString("http://h:0/")->port(), 0);
}

TEST(UrlTest, RefusesWhatIsNotAnAbsoluteUrl) {
  EXPECT_FALSE(Url::fromString(""));
  EXPECT_FALSE(Url::fromString("/relative/path"));
  EXPECT_FALSE(Url::fromString("http://a b/"));
  EXPECT_FALSE(Url::fromString("http://h/%zz"));
  EXPECT_FALSE(Url::fromString("http://h:99999/"));
}

TEST(UrlTest, ResolvesRelativeReferences) {
  auto base = Url::fromString("http://printer:80/DevMgmt/DiscoveryTree.xml");
  EXPECT_EQ(base->resolve("/Other/Doc.xml")->absoluteString(), "http://printer:80/Other/Doc.xml");
  EXPECT_EQ(base->resolve("Sibling.xml")->absoluteString(), "http://printer:80/DevMgmt/Sibling.xml");
  EXPECT_EQ(base->resolve("https://x/")->absoluteString(), "https://x/");
}

TEST(UrlTest, ResolvingKeepsTheZoneOfAnIPv6LiteralEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]/DevMgmt/DiscoveryTree.xml"},
      {"http://u@[fe80::1%25eth0]:8080/a/b", "http://u@[fe80::1%25eth0]:8080/a/DevMgmt/DiscoveryTree.xml"},
      // An escape within the zone is not doubled.
      {"http://[fe80::1%25a%2525b]/", "http://[fe80::1%25a%2525b]/DevMgmt/DiscoveryTree.xml"},
      {"http://[::1]:631/x", "http://[::1]:631/DevMgmt/DiscoveryTree.xml"},
  };
  for (const auto& [base, joined] : cases) {
    SCOPED_TRACE(base);
    const auto resolved = Url::fromString(base)->resolve("DevMgmt/DiscoveryTree.xml");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->absoluteString(), joined);
    EXPECT_EQ(resolved->host(), Url::fromString(base)->host());
  }
  EXPECT_EQ(Url::fromString("http://printer/")->resolve("//[fe80::2%25lo]/z")->absoluteString(),
            "http://[fe80::2%25lo]/z");
}

TEST(UrlTest, MakesAndReadsFileUrls) {
  auto url = Url::fileUrl("/tmp/a b.xml");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->isFileUrl());
  EXPECT_EQ(url->absoluteString(), "file:///tmp/a%20b.xml");
  EXPECT_EQ(url->filePath(), "/tmp/a b.xml");
  EXPECT_FALSE(Url::fileUrl("relative"));
}

TEST(UrlTest, PercentCodingRoundTrips) {
  EXPECT_EQ(Url::percentEncode("a b/c", "/"), "a%20b/c");
  EXPECT_EQ(Url::percentDecode("a%20b%2Fc"), "a b/c");
  EXPECT_FALSE(Url::percentDecode("%4"));
  EXPECT_FALSE(Url::percentDecode("%g0"));
}

// What a log line shows of a URL: never the password of its user-info, and
// otherwise the text as given.
TEST(UrlTest, ItsDescriptionLeavesThePasswordOut) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@127.0.0.1:8631/DevMgmt/x.xml?a=b#c",
       "http://user:<redacted>@127.0.0.1:8631/DevMgmt/x.xml?a=b#c"},
      {"HTTP://:secret@[fe80::1%25eth0]:80/", "HTTP://:<redacted>@[fe80::1%25eth0]:80/"},
      {"dnssd://user:p%40ss;x=1@Printer._http._tcp.local", "dnssd://user:<redacted>@Printer._http._tcp.local"},
      // An "@" written into the password ends the user-info for the parser;
      // the rest of the password still stays out.
      {"http://user:se@cret@host/", "http://user:<redacted>@host/"},
      // The password's text elsewhere in the URL is no password.
      {"http://u:host@host/host?u:host@", "http://u:<redacted>@host/host?u:host@"},
      // Nothing to hide: a user alone, an empty password, an IPv6 host, an
      // "@" outside the authority, no authority at all.
      {"http://user@[::1]:631/", "http://user@[::1]:631/"},
      {"http://user:@host/", "http://user:@host/"},
      {"http://[::1]:631/a@b:c", "http://[::1]:631/a@b:c"},
      {"urn:a:b@c", "urn:a:b@c"},
  };
  for (const auto& [text, described] : cases) {
    SCOPED_TRACE(text);
    const auto url = Url::fromString(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->description(), described);
    EXPECT_EQ(url->absoluteString(), text);
    EXPECT_EQ(format("%@", *url), described);
    EXPECT_EQ(Value(*url).description(), described);
  }
  // Resolving keeps the credentials for the request; its description still
  // leaves the password out.
  const auto resolved = Url::fromString("http://user:secret@printer/")->resolve("DevMgmt/x.xml");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->description(), "http://user:<redacted>@printer/DevMgmt/x.xml");
  const auto error = Error::make("test", 1, Dictionary{{"URL", *Url::fromString("http://u:secret@h/")}});
  EXPECT_EQ(error->description().find("secret"), std::string::npos) << error->description();
}
