// What the web-API forges are sent: addresses, credential requests, bodies,
// curl's configuration, and how their answers are read.
#include <gtest/gtest.h>

#include "base/curl_config.hpp"
#include "features/git/pr_forges/curl.hpp"
#include "features/git/pr_forges/pull_requests.hpp"
#include "features/git/pr_forges/sign_in.hpp"

namespace ondrel::git {
namespace {

// For addresses that must parse. A failure is recorded and an empty ForgeRemote returned, so the
// other rows of a table still run.
ForgeRemote remote(std::string_view url) {
  auto r = parse_forge_remote(url);
  EXPECT_TRUE(r) << url;
  return r ? *r : ForgeRemote{};
}

TEST(WebForgeAddresses, EachForgeNamesItsCollectionPageQueryAndLogin) {
  // Each row starts from a remote as git stores it. An https port such as 8443 and a leading path
  // such as bitbucket are kept in the web addresses, while the ssh port 7999 is dropped because it
  // does not serve the web API. The three Azure DevOps spellings lead to the same API address on
  // dev.azure.com.
  struct Case {
    // The query always looks for the branch feat/a b, whose slash and blank must come out as %2F
    // and %20. On Bitbucket Cloud the = and the quotes around the name are escaped too, since they
    // are part of the value of q and not of the query's own syntax.
    std::string remote, collection, page, query, login_host, login_path;
  } cases[] = {
      {"git@bitbucket.org:team/app.git", "https://api.bitbucket.org/2.0/repositories/team/app/pullrequests",
       "https://bitbucket.org/team/app/pull-requests/5",
       "https://api.bitbucket.org/2.0/repositories/team/app/pullrequests?state=OPEN&pagelen=1&q="
       "source.branch.name%3D%22feat%2Fa%20b%22",
       "bitbucket.org", "team/app.git"},
      {"https://git.example.com:8443/bitbucket/scm/PRJ/app.git",
       "https://git.example.com:8443/bitbucket/rest/api/1.0/projects/PRJ/repos/app/pull-requests",
       "https://git.example.com:8443/bitbucket/projects/PRJ/repos/app/pull-requests/5",
       "https://git.example.com:8443/bitbucket/rest/api/1.0/projects/PRJ/repos/app/pull-requests"
       "?state=OPEN&direction=OUTGOING&limit=1&at=refs%2Fheads%2Ffeat%2Fa%20b",
       "git.example.com:8443", "bitbucket/scm/PRJ/app.git"},
      {"ssh://git@bitbucket.example.com:7999/PRJ/app.git",
       "https://bitbucket.example.com/rest/api/1.0/projects/PRJ/repos/app/pull-requests",
       "https://bitbucket.example.com/projects/PRJ/repos/app/pull-requests/5",
       "https://bitbucket.example.com/rest/api/1.0/projects/PRJ/repos/app/pull-requests"
       "?state=OPEN&direction=OUTGOING&limit=1&at=refs%2Fheads%2Ffeat%2Fa%20b",
       "bitbucket.example.com", "scm/PRJ/app.git"},
      {"https://dev.azure.com/org/Proj/_git/app",
       "https://dev.azure.com/org/Proj/_apis/git/repositories/app/pullrequests",
       "https://dev.azure.com/org/Proj/_git/app/pullrequest/5",
       "https://dev.azure.com/org/Proj/_apis/git/repositories/app/pullrequests?searchCriteria.sourceRefName="
       "refs%2Fheads%2Ffeat%2Fa%20b&searchCriteria.status=active&%24top=1&api-version=7.1",
       "dev.azure.com", "org/Proj/_git/app"},
      {"https://org.visualstudio.com/DefaultCollection/Proj/_git/app",
       "https://dev.azure.com/org/Proj/_apis/git/repositories/app/pullrequests",
       "https://dev.azure.com/org/Proj/_git/app/pullrequest/5",
       "https://dev.azure.com/org/Proj/_apis/git/repositories/app/pullrequests?searchCriteria.sourceRefName="
       "refs%2Fheads%2Ffeat%2Fa%20b&searchCriteria.status=active&%24top=1&api-version=7.1",
       "org.visualstudio.com", "Proj/_git/app"},
      {"git@ssh.dev.azure.com:v3/org/Proj/app",
       "https://dev.azure.com/org/Proj/_apis/git/repositories/app/pullrequests",
       "https://dev.azure.com/org/Proj/_git/app/pullrequest/5",
       "https://dev.azure.com/org/Proj/_apis/git/repositories/app/pullrequests?searchCriteria.sourceRefName="
       "refs%2Fheads%2Ffeat%2Fa%20b&searchCriteria.status=active&%24top=1&api-version=7.1",
       "dev.azure.com", "org/Proj/_git/app"},
      {"http://gitea.lan:3000/me/app.git", "http://gitea.lan:3000/api/v1/repos/me/app/pulls",
       "http://gitea.lan:3000/me/app/pulls/5",
       "http://gitea.lan:3000/api/v1/repos/me/app/pulls?state=open&sort=recentupdate&limit=50", "gitea.lan:3000",
       "me/app.git"},
  };
  for (const auto& c : cases) {
    auto r = remote(c.remote);
    EXPECT_EQ(pull_requests_api_url(r), c.collection) << c.remote;
    // The page address is built from the remote and the number alone, without asking the forge.
    EXPECT_EQ(pull_request_web_url(r, 5), c.page) << c.remote;
    EXPECT_EQ(find_pull_request_url(r, "feat/a b"), c.query) << c.remote;
    // One key per line, and a blank line to end the request, as git's credential format wants it.
    // An ssh remote is asked for under https as well, with the path its https address would have:
    // PRJ/app.git becomes scm/PRJ/app.git. A visualstudio.com remote keeps its own host here
    // although its API address moves to dev.azure.com, because credentials are looked up by host.
    EXPECT_EQ(credential_request_text(r), "protocol=https\nhost=" + c.login_host + "\npath=" + c.login_path + "\n\n")
        << c.remote;
    // Sentences name the login host with its port, not the API's host: bitbucket.org and not
    // api.bitbucket.org.
    EXPECT_EQ(forge_sentence_host(r), c.login_host) << c.remote;
  }
}

TEST(WebForgeAddresses, NewPullRequestBodiesKeepTheirKeyOrder) {
  const std::string long_text = std::string(3999, 'd') + "\u00e9\u00e9" + std::string(999, 'x');  // 5000 characters
  struct Case {
    std::string remote;
    // Bitbucket Cloud accepts a request without a base, and its body then simply has no
    // destination. The Gitea and Azure DevOps rows without a base must be refused.
    std::optional<std::string> base;
    std::string title;
    // The forges are told of a draft in different ways. Bitbucket Cloud gets the key with either
    // value, a self-hosted Bitbucket only when it is true, and Azure DevOps gets isDraft. Gitea
    // gets no key but a title that starts with WIP: instead. A title that already carries the mark
    // is left alone, also with blanks before it, in other letter case or in the form [Wip].
    bool draft;
    // The address is the collection address from the test above; only Azure DevOps has an
    // api-version added to it.
    std::string address, body;  // body: the compact JSON, or the refusal
  } cases[] = {
      {"git@bitbucket.org:team/app.git",
       {},
       "T",
       false,
       "https://api.bitbucket.org/2.0/repositories/team/app/pullrequests",
       R"({"title":"T","description":"D","source":{"branch":{"name":"feat"}},"draft":false})"},
      {"git@bitbucket.org:team/app.git", "main", "T", true,
       "https://api.bitbucket.org/2.0/repositories/team/app/pullrequests",
       R"({"title":"T","description":"D","source":{"branch":{"name":"feat"}},"draft":true,)"
       R"("destination":{"branch":{"name":"main"}}})"},
      {"https://bitbucket.example.com/scm/PRJ/app.git", "main", "T", true,
       "https://bitbucket.example.com/rest/api/1.0/projects/PRJ/repos/app/pull-requests",
       R"({"title":"T","description":"D","fromRef":{"id":"refs/heads/feat"},"toRef":{"id":"refs/heads/main"},"draft":true})"},
      {"https://bitbucket.example.com/scm/PRJ/app.git", "main", "T", false,
       "https://bitbucket.example.com/rest/api/1.0/projects/PRJ/repos/app/pull-requests",
       R"({"title":"T","description":"D","fromRef":{"id":"refs/heads/feat"},"toRef":{"id":"refs/heads/main"}})"},
      {"https://dev.azure.com/org/Proj/_git/app", "main", "T", false,
       "https://dev.azure.com/org/Proj/_apis/git/repositories/app/pullrequests?api-version=7.1",
       R"({"sourceRefName":"refs/heads/feat","targetRefName":"refs/heads/main","title":"T","description":"D","isDraft":false})"},
      {"https://gitea.com/me/app.git", "main", "T", true, "https://gitea.com/api/v1/repos/me/app/pulls",
       R"({"head":"feat","base":"main","title":"WIP: T","body":"D"})"},
      {"https://gitea.com/me/app.git", "main", "  wip: T", true, "https://gitea.com/api/v1/repos/me/app/pulls",
       R"({"head":"feat","base":"main","title":"  wip: T","body":"D"})"},
      {"https://gitea.com/me/app.git", "main", "[Wip] T", true, "https://gitea.com/api/v1/repos/me/app/pulls",
       R"({"head":"feat","base":"main","title":"[Wip] T","body":"D"})"},
      {"https://gitea.com/me/app.git", "main", "T", false, "https://gitea.com/api/v1/repos/me/app/pulls",
       R"({"head":"feat","base":"main","title":"T","body":"D"})"},
      {"https://gitea.com/me/app.git",
       {},
       "T",
       false,
       "",
       "Name the base branch: Ondrel does not know this remote's default branch."},
      {"https://dev.azure.com/org/Proj/_git/app",
       {},
       "T",
       false,
       "",
       "Name the base branch: Ondrel does not know this remote's default branch."},
  };
  for (const auto& c : cases) {
    auto req = new_pull_request(remote(c.remote), "feat", c.base, c.title, "D", c.draft);
    // An empty address marks a row that must be refused. The continue is needed because such a row
    // has no request to compare.
    if (c.address.empty()) {
      ASSERT_FALSE(req) << c.remote;
      // The whole Failure is compared, so the code no_base has to be right as well as the
      // sentence.
      EXPECT_EQ(req.error(), Failure(ErrorCode::no_base, c.body)) << c.remote;
      continue;
    }
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->address, c.address) << c.remote;
    // Compared as text and not as Json values, so that the order of the keys is checked too.
    EXPECT_EQ(json::dump(req->body), c.body) << c.remote << " " << c.title;
  }

  auto azure = new_pull_request(remote("https://dev.azure.com/org/Proj/_git/app"), "feat", "main", "T", long_text,
                                false);
  ASSERT_TRUE(azure);
  // The cut comes after 4000 characters: 3999 times d and the first é. As é takes two bytes, that
  // is 4001 bytes; a cut after 4000 bytes would leave half of it.
  EXPECT_EQ(azure->body["description"], long_text.substr(0, 3999 + 2));  // characters, not bytes
}

TEST(WebForgeAnswers, SummariesPicksAndRefusals) {
  auto cloud = remote("git@bitbucket.org:team/app.git");
  auto azure = remote("https://dev.azure.com/org/Proj/_git/app");
  // Written with capitals on purpose: the listing below says me/app, and the two must still count
  // as the same repository.
  auto gitea = remote("https://gitea.com/Me/App.git");
  struct Describe {
    ForgeRemote remote;
    // The number decides whether there is a summary at all: a string or a negative number gives
    // none. Other fields of the wrong type only fall back, so the state 3 becomes an empty text
    // and the draft "yes" becomes false.
    std::string pr, summary;  // summary "" = none
  } describes[] = {
      {cloud, R"({"id":7,"state":"OPEN","title":"T","draft":true})",
       R"({"url":"https://bitbucket.org/team/app/pull-requests/7","number":7,"state":"OPEN","title":"T","draft":true})"},
      {cloud, R"({"id":"7","state":"OPEN"})", ""},
      {cloud, R"({"id":-1})", ""},
      {cloud, R"({"id":7,"state":3,"draft":"yes"})",
       R"({"url":"https://bitbucket.org/team/app/pull-requests/7","number":7,"state":"","title":"","draft":false})"},
      {azure, R"({"pullRequestId":9,"status":"completed","title":"T","isDraft":true})",
       R"({"url":"https://dev.azure.com/org/Proj/_git/app/pullrequest/9","number":9,"state":"MERGED","title":"T","draft":true})"},
      {azure, R"({"pullRequestId":9,"status":"abandoned"})",
       R"({"url":"https://dev.azure.com/org/Proj/_git/app/pullrequest/9","number":9,"state":"ABANDONED","title":"","draft":false})"},
      {gitea, R"({"number":3,"state":"closed","merged":true,"title":"T"})",
       R"({"url":"https://gitea.com/Me/App/pulls/3","number":3,"state":"MERGED","title":"T","draft":false})"},
      {gitea, R"({"number":3,"state":"closed","merged":false,"title":"WIP: T"})",
       R"({"url":"https://gitea.com/Me/App/pulls/3","number":3,"state":"CLOSED","title":"WIP: T","draft":true})"},
  };
  // Each forge's own words end up in one set of states. On Azure DevOps completed becomes MERGED
  // and abandoned becomes ABANDONED. Gitea says closed in both rows, and its merged flag decides
  // between MERGED and CLOSED; its draft flag is read from the WIP: in the title.
  for (const auto& d : describes) {
    auto s = describe_pull_request(d.remote, Json::parse(d.pr));
    // None of these answers holds an address, so the url must be made from the remote and the
    // number.
    EXPECT_EQ(s ? record_text(*s) : "", d.summary) << d.pr;
  }

  // A fork's request with the same branch name is passed over.
  Json listing = Json::parse(R"([
    {"number":1,"head":{"ref":"feat-x","repo":{"full_name":"me/app"}}},
    {"number":2,"head":{"ref":"feat","repo":{"full_name":"fork/app"}}},
    {"number":3,"head":{"ref":"feat","repo":{"full_name":"me/app"}}}])");
  // Request 1 is for feat-x, which only begins with feat, and request 2 comes from a fork, so
  // request 3 is picked.
  EXPECT_EQ((*pick_open_pull_request(gitea, listing, "feat"))["number"], 3);
  // Gitea's listing is a bare array; an object in its place gives no request and no failure.
  EXPECT_FALSE(pick_open_pull_request(gitea, Json::parse(R"({"values":[]})"), "feat"));
  // Bitbucket lists under values and Azure DevOps under value. These entries name no branch and
  // the first is taken as it is: for these forges the query address has already narrowed the list
  // to the branch.
  EXPECT_EQ((*pick_open_pull_request(cloud, Json::parse(R"({"values":[{"id":4},{"id":5}]})"), "feat"))["id"], 4);
  EXPECT_FALSE(pick_open_pull_request(cloud, Json::parse(R"({"values":[]})"), "feat"));
  EXPECT_EQ(
      (*pick_open_pull_request(azure, Json::parse(R"({"value":[{"pullRequestId":4}]})"), "feat"))["pullRequestId"], 4);

  // Status 401 and 403 give a sentence about authentication that names the host, with the forge's
  // message after it if there is one. Other statuses give the message alone, or the host when
  // there is no message.
  struct Refusal {
    ForgeRemote remote;
    uint16_t status;
    // Runs of blanks and line feeds in a message shrink to one blank, and a login inside an
    // address becomes ***, so that no password is repeated to the user. The first entry of errors
    // wins over the message beside it; an empty errors list falls back to that message, and a
    // message of blanks counts as none.
    std::string body, sentence;
  } refusals[] = {
      {cloud, 401, R"({"error":{"message":"Bad   token\n for https://u:p@x.org/y"}})",
       "HTTP 401: authentication failed at bitbucket.org. Bad token for https://***@x.org/y"},
      {gitea, 403, "null", "HTTP 403: authentication failed at gitea.com."},
      {gitea, 409, "{}", "HTTP 409 from gitea.com"},
      {azure, 400, R"({"errors":[],"message":"TF401179: exists"})", "HTTP 400: TF401179: exists"},
      {cloud, 400, R"({"errors":[{"message":"first"}],"message":"top"})", "HTTP 400: first"},
      {azure, 500, R"({"message":"   "})", "HTTP 500 from dev.azure.com"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(http_failure_sentence(r.remote, r.status, Json::parse(r.body)), r.sentence) << r.body;
}

TEST(WebForgeCurl, ConfigurationCarriesTheWholeRequest) {
  Json body = Json::object();
  // The line feed is escaped twice: JSON turns it into a backslash and an n, and curl's quoting
  // then doubles that backslash.
  body["title"] = "a\nb";
  body["n"] = 1;
  // The address holds a quote and a backslash, since an unescaped quote would end curl's value too
  // early. proto limits curl to the scheme of the address. write-out puts the status on a line of
  // its own after the body, which is the form read_curl_answer takes apart below.
  EXPECT_EQ(curl_config_text("POST", R"(https://h/x"y\z)", "Basic QQ==", body),
            "url = \"https://h/x\\\"y\\\\z\"\n"
            "request = POST\n"
            "proto = \"=https\"\n"
            "silent\n"
            "show-error\n"
            "max-time = 60\n"
            "header = \"Authorization: Basic QQ==\"\n"
            "header = \"Accept: application/json\"\n"
            "write-out = \"\\n%{http_code}\"\n"
            "header = \"Content-Type: application/json\"\n"
            "data-raw = \"{\\\"title\\\":\\\"a\\\\nb\\\",\\\"n\\\":1}\"\n");
  std::string get = curl_config_text("GET", "http://h/", "Basic QQ==", std::nullopt);
  // The scheme follows the address, so an http address allows http only.
  EXPECT_NE(get.find("proto = \"=http\"\n"), std::string::npos);
  // Without a body, neither the content type nor the data may appear.
  EXPECT_EQ(get.find("Content-Type"), std::string::npos);
  EXPECT_EQ(get.find("data-raw"), std::string::npos);
  EXPECT_EQ(curl_config_quote("\t\r\u00e9"), "\"\\t\\r\u00e9\"");

  struct Case {
    // The last line of the output is the status and the text before it the body. A body that is
    // empty or not JSON, such as a proxy's HTML page, becomes null while the status is kept. curl
    // writes 000 when it got no response, so then its error text becomes the answer, without the
    // curl: in front and with the login masked. If that text is blank too, a fixed sentence stands
    // in.
    std::string out, err, answer;  // answer: status and body, or the sentence
  } cases[] = {
      {"{}\n201", "", "201 {}"},
      {"<html>bad gateway</html>\n502", "", "502 null"},
      {"\n204", "", "204 null"},
      {"\n+301", "", "301 null"},
      {"{\"a\":1}\n000", "curl: curl: (6) Could not resolve host: https://u:pw@nowhere/x\n",
       "(6) Could not resolve host: https://***@nowhere/x"},
      {"000", "", "The forge did not answer."},
      {"", "  ", "The forge did not answer."},
  };
  for (const auto& c : cases) {
    auto r = read_curl_answer(c.out, c.err);
    // Success and failure are folded into one text, so one column of the table can hold either.
    EXPECT_EQ(r ? std::to_string(r->status) + " " + json::dump(r->body) : r.error(), c.answer) << c.out;
  }
}

TEST(WebForgeSignIn, CredentialAnswersBecomeBasicAuthorization) {
  // Of a key that comes twice the later value counts, and keys other than the name and password
  // are passed over. Lines may end with or without a carriage return, even mixed within one
  // answer.
  auto a = read_credential_answer(
      "protocol=https\r\nusername=one\r\npassword=p1\r\nusername=two\npassword=p2\nquit=1\n");
  EXPECT_EQ(a.username, "two");
  EXPECT_EQ(a.password, "p2");
  // Only a carriage return before a line feed ends a line.
  auto last = read_credential_answer("username=u\r\npassword=abc\r");
  EXPECT_EQ(last.username, "u");
  // No line feed follows here, so the carriage return belongs to the password and must not be
  // trimmed.
  EXPECT_EQ(last.password, "abc\r");
  // Base64 of the name, a colon and the password. The nine bytes of user:pass need no padding, the
  // four bytes of ab:c need two equals signs. With an empty name the colon stays, so a bare token
  // is sent as :tok.
  EXPECT_EQ(basic_authorization("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(basic_authorization("", "tok"), "Basic OnRvaw==");
  EXPECT_EQ(basic_authorization("ab", "c"), "Basic YWI6Yw==");
}

}  // namespace
}  // namespace ondrel::git
