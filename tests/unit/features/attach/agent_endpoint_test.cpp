/*
 * Covers how the agent's token and endpoint are stored and read back. A token is taken from its
 * file or made new, then written with the port into agent-endpoint.json, which the reader turns
 * into port, path and headers. That reader is lenient about bad fields, while the one for an MCP
 * configuration refuses a url it does not accept. The lead header comes from the environment at
 * reading time, so tests that look at headers set or clear that variable first.
 */
#include "features/attach/agent_endpoint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;

TEST(AgentEndpoint, TokenIsKeptOnlyWhenItIsOne) {
  Sandbox sb;
  struct Case {
    std::string content;
    // Blanks around the token do not count: 32 zeros between blanks are kept, 31 digits are too
    // few, and a g in place 32 is not a hex digit.
    bool kept;
  } cases[] = {
      {std::string(31, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {std::string(40, 'A') + "\n", true},
      {"  " + std::string(32, '0') + " ", true},
      {"", false},
  };
  for (const auto& c : cases) {
    sb.write("agent-token", c.content);
    auto t = agent_token(sb.root);
    ASSERT_TRUE(t) << t.error();
    if (c.kept) {
      EXPECT_EQ(*t, std::string(text::trim(c.content)));
      // Only the returned token is trimmed; the file keeps its blanks and newline.
      EXPECT_EQ(sb.read("agent-token"), c.content);
    } else {
      EXPECT_EQ(t->size(), 32u);
      EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
      // The new token must be in the file, or the next start would not find the one handed out
      // now.
      EXPECT_EQ(sb.read("agent-token"), *t);
    }
  }
}

TEST(AgentEndpoint, FirstStartWritesPrivateFilesThatReadBack) {
  Sandbox sb;
  // With the variable set, the check for empty headers below could fail.
  sb.set_env("ONDREL_CLOUD_LEAD", std::nullopt);
  auto token = agent_token(sb.root);
  ASSERT_TRUE(token);
  ASSERT_TRUE(write_agent_endpoint(sb.root, 47731, *token));
  EXPECT_EQ(mode_of(sb.path("agent-token")), 0600u);
  EXPECT_EQ(mode_of(sb.path("agent-endpoint.json")), 0600u);
  EXPECT_EQ(sb.read("agent-endpoint.json"),
            R"({"port":47731,"path":"/agent/)" + *token + R"(","pid":)" + std::to_string(::getpid()) + "}");
  auto ep = read_agent_endpoint(sb.root);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port, 47731);
  EXPECT_EQ(ep->path, "/agent/" + *token);
  EXPECT_TRUE(ep->headers.empty());
}

TEST(AgentEndpoint, EveryFileThatParsesIsAnEndpoint) {
  Sandbox sb;
  struct Case {
    const char* file;
    std::optional<int> port;  // none: no endpoint
    // Text that parses but has a bad port still gives an endpoint with port 0, and a path that is
    // no string becomes empty. A whole number past 16 bits wraps: 70000 - 65536 = 4464.
    const char* path;
  } cases[] = {
      {R"({"port":47731,"path":"/agent/x"})", 47731, "/agent/x"},
      {R"({"port":70000,"path":"/agent/x"})", 4464, "/agent/x"},
      {R"({"port":-1})", 0, ""},
      {R"({"port":1.5})", 0, ""},
      {R"({"port":"47731"})", 0, ""},
      {R"({"port":0})", 0, ""},
      {R"({"path":"/agent/x"})", 0, "/agent/x"},
      {R"([47731])", 0, ""},
      {"not json", std::nullopt, ""},
      {R"({"port":65535,"path":5})", 65535, ""},
  };
  for (const auto& c : cases) {
    sb.write("agent-endpoint.json", c.file);
    auto ep = read_agent_endpoint(sb.root);
    ASSERT_EQ(ep.has_value(), c.port.has_value()) << c.file;
    // Text that is not JSON gives no endpoint, so there is nothing to compare.
    if (!ep) continue;
    EXPECT_EQ(ep->port, *c.port) << c.file;
    EXPECT_EQ(ep->path, c.path) << c.file;
  }
  EXPECT_FALSE(read_agent_endpoint(sb.path("missing")));
}

TEST(AgentEndpoint, LeadHeaderComesCleanFromTheEnvironment) {
  Sandbox sb;
  sb.write("agent-endpoint.json", R"({"port":1,"path":"/agent/x"})");
  struct Case {
    std::optional<std::string> lead;
    // The value is trimmed, but a tab inside it drops the whole header instead of being cut out.
    std::optional<std::string> header;
  } cases[] = {{"  abc  ", "abc"}, {"   ", std::nullopt}, {"a\tb", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    sb.set_env("ONDREL_CLOUD_LEAD", c.lead);
    auto ep = read_agent_endpoint(sb.root);
    ASSERT_TRUE(ep);
    if (c.header) {
      ASSERT_EQ(ep->headers.size(), 1u);
      EXPECT_EQ(ep->headers[0], std::make_pair(std::string("X-Cloud-Lead"), *c.header));
    } else {
      EXPECT_TRUE(ep->headers.empty()) << c.lead.value_or("(unset)");
    }
  }
}

TEST(AgentEndpoint, ConfigurationUrlsAndHeadersAreCheckedStrictly) {
  Sandbox sb;
  auto config = [&](std::string url) {
    // Of the four headers only X-WS-Session may come through: A B has a blank in its name, A_B an
    // underscore, and X-Num a number as its value. The url goes into the JSON unescaped, so a case
    // must not contain a quote.
    return sb.write("mcp.json", R"({"mcpServers":{"cloud":{"url":")" + url +
                                    R"(","headers":{"X-WS-Session":"abc","A B":"x","A_B":"y","X-Num":5}}}})");
  };
  struct Case {
    const char* url;
    std::optional<int> port;  // none: no endpoint
    // Unlike the endpoint file, a port past 16 bits is refused here and not wrapped. Port 0 is
    // still accepted, and localhost is not taken for 127.0.0.1.
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:47731/agent/x", 47731, "/agent/x"},
      {"http://127.0.0.1:+47731/x", 47731, "/x"},       // a sign
      {"http://127.0.0.1:47731", std::nullopt, ""},     // no path
      {"http://127.0.0.1:/agent/x", std::nullopt, ""},  // no port
      {"http://127.0.0.1:99999/x", std::nullopt, ""},   // past 16 bits
      {"http://127.0.0.1:0/x", 0, "/x"},
      {"http://localhost:47731/x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto ep = read_agent_endpoint_config(config(c.url));
    ASSERT_EQ(ep.has_value(), c.port.has_value()) << c.url;
    if (ep) {
      EXPECT_EQ(ep->port, *c.port) << c.url;
      EXPECT_EQ(ep->path, c.path);
      ASSERT_EQ(ep->headers.size(), 1u);
      EXPECT_EQ(ep->headers[0].first, "X-WS-Session");
      EXPECT_EQ(ep->headers[0].second, "abc");
    }
  }
}
