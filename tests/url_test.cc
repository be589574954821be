#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace folvane::url {
namespace {

TEST(UrlRedact, HidesOnlyThePassword) {
  static const struct {
    const char *in, *out;
  } cases[] = {
      {"http://u:pw@h:81/p?q=1", "http://u:***@h:81/p?q=1"},
      {"https://u:p:w@h/", "https://u:***@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://:pw@h/", "http://:***@h/"},
      {"http://u:pw@h/a@b:c", "http://u:***@h/a@b:c"},
      {"http://h/?x=//u:pw@y", "http://h/?x=//u:pw@y"},
      {"http://h:8080/a/b?c", "http://h:8080/a/b?c"},
      // Malformed URLs keep their passwords hidden as well.
      {"http//u:pw@h/x", "http//u:***@h/x"},
      {"u:pw@h/x", "u:***@h/x"},
      {"http://u:pw@[::1/x", "http://u:***@[::1/x"},
      {"localhost:8081/x", "localhost:8081/x"},
      {"http:/u:pw@127.0.0.1:1/api/books", "http:/u:***@127.0.0.1:1/api/books"},
      {"http:///u:pw@h/x", "http:///u:***@h/x"},
      // A '/', '?' or '#' in the password ends the authority early; the '@'
      // further on still closes the userinfo. Such a URL may be hidden more
      // than needed, never less.
      {"http://u:pa/ss@h/api/books?count=200", "http://u:***@h/api/books?count=200"},
      {"http://u:pa?ss@h/api/books", "http://u:***@h/api/books"},
      {"http://u:pa#ss@h/api/books", "http://u:***@h/api/books"},
      {"http://u:p/a@s@h/x", "http://u:***@h/x"},
      {"http://h:8080/a:b@c", "http://h:***@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
  EXPECT_FALSE(PasswordSpan("http://h:81/x").has_value());
  EXPECT_EQ(PasswordSpan("http://u:@h/"), (std::pair<size_t, size_t>{9, 9}));
}

TEST(UrlScheme, LowerCasedOrEmpty) {
  EXPECT_EQ(Scheme("http://h/"), "http");
  EXPECT_EQ(Scheme("HTTPS://h/"), "https");
  EXPECT_EQ(Scheme("svn+ssh://h"), "svn+ssh");
  EXPECT_EQ(Scheme("localhost:8081"), "localhost");
  EXPECT_EQ(Scheme("127.0.0.1:8081"), "");
  EXPECT_EQ(Scheme("//h/x"), "");
  EXPECT_EQ(Scheme("/a:b"), "");
  EXPECT_EQ(Scheme(":x"), "");
  EXPECT_EQ(Scheme("h"), "");
  EXPECT_EQ(Scheme(""), "");
}

TEST(UrlHostHeader, HostAndPortAsWritten) {
  static const struct {
    const char *in, *out;
  } cases[] = {
      {"http://h/x", "h"},
      {"http://Wiki.Example:8080/x?y", "Wiki.Example:8080"},
      {"http://127.0.0.1:/", "127.0.0.1:"},  // an empty port keeps its ':'
      {"http://u:pw@h:81", "h:81"},
      {"https://[::1]:8443#f", "[::1]:8443"},
      {"http://h?q", "h"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostHeader(c.in), c.out) << c.in;
}

TEST(UrlWithQuery, ReplacesTheQueryAndKeepsTheFragment) {
  static const struct {
    const char *url, *query, *out;
  } cases[] = {
      {"http://h/api/books", "count=200", "http://h/api/books?count=200"},
      {"http://h/api/pages/42", "", "http://h/api/pages/42"},
      {"http://h/x?a=1/api/books", "count=200", "http://h/x?count=200"},
      {"http://h/x?a=1/api/pages/42", "", "http://h/x"},
      {"http://h/x#frag/api/books", "count=200", "http://h/x?count=200#frag/api/books"},
      {"http://h/x?a#b?c", "count=200", "http://h/x?count=200#b?c"},
      {"http://h?/api/books", "count=200", "http://h?count=200"},
      {"http://u:pw@h:81/x?a=b@c/api", "count=200", "http://u:pw@h:81/x?count=200"},
      // Text that does not parse, or where a password may hold '?', keeps its
      // form, password and all, so that what Redact hides stays hidden.
      {"http://u:12?x@h/api/books", "count=200", "http://u:12?x@h/api/books?count=200"},
      {"http://user:pa?ss@127.0.0.1:1/api/books", "count=200",
       "http://user:pa?ss@127.0.0.1:1/api/books?count=200"},
      {"http://user:pa#ss@127.0.0.1:1/api/books", "count=200",
       "http://user:pa#ss@127.0.0.1:1/api/books?count=200"},
      {"127.0.0.1:81/api/books?x", "count=200", "127.0.0.1:81/api/books?x?count=200"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithQuery(c.url, c.query), c.out) << c.url;
}

// The examples of RFC 3986 section 5.4, with fragments dropped and the
// scheme restricted to http and https.
TEST(UrlResolveReference, RelativeForms) {
  const std::string base = "http://a/b/c/d;p?q";
  static const struct {
    const char *ref, *out;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"https://x:8443/y?z#w", "https://x:8443/y?z"},
      {"HTTP://X/y", "http://X/y"},
      {"//u:pw@g/x", "http://u:pw@g/x"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(ResolveReference(base, c.ref, out), "") << c.ref;
    EXPECT_EQ(out, c.out) << c.ref;
  }
  std::string out;
  EXPECT_EQ(ResolveReference("https://a/b", "//g/x", out), "");
  EXPECT_EQ(out, "https://g/x");
}

TEST(UrlResolveReference, Refused) {
  static const struct {
    const char *ref, *cause;
  } cases[] = {
      {"ftp://a/x", R"(unsupported protocol scheme "ftp")"},
      {"g:h", R"(unsupported protocol scheme "g")"},
      {"mailto:u@h", R"(unsupported protocol scheme "mailto")"},
      {"http://[::1/x", R"(parse "http://[::1/x": Bad IPv6 address)"},
      {"//h:99999/",
       R"(parse "//h:99999/": Port number was not a decimal number between 0 and 65535)"},
      {"https://u:pw@h:x/",
       R"(parse "https://u:***@h:x/": Port number was not a decimal number between 0 and 65535)"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(ResolveReference("http://a/b", c.ref, out), c.cause) << c.ref;
  }
}

TEST(UrlKeepsCredentials, SameSiteOnly) {
  static const struct {
    const char *from, *to;
    bool keep;
  } cases[] = {
      {"http://h:81/a", "http://h:81/b", true},
      {"http://H/a", "http://h:80/b", true},  // case and default port
      {"https://h/a", "https://h:443/b", true},
      {"http://h/a", "https://h:80/b", true},
      {"http://h/a", "https://h/b", false},          // port 80 against 443
      {"https://h:8443/", "http://h:8443/", false},  // never to plain http
      {"http://h:81/", "http://h:82/", false},
      {"http://h/", "http://g/", false},
      {"http://example.com/", "http://api.example.com/", true},
      {"http://example.com/", "http://a.b.EXAMPLE.com/", true},
      {"http://example.com:81/", "http://api.example.com:82/", false},
      {"http://api.example.com/", "http://example.com/", false},
      {"http://example.com/", "http://badexample.com/", false},
      {"http://example.com/", "http://example.com.evil/", false},
      {"http://u:pw@example.com/", "http://x.example.com/", true},
      {"http://127.0.0.1/", "http://127.0.0.1/", true},
      {"http://0.0.1/", "http://127.0.0.1/", false},  // IP literals: only exact
      {"http://[::1]:81/", "http://[::1]:81/x", true},
      {"http://[::1]/", "http://[::2]/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeepsCredentials(c.from, c.to), c.keep) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace folvane::url
