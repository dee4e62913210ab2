// The router on its own: clean paths, method and path matching, and the
// default content type.

#include "pluginhelper/config/router.hpp"

#include <gtest/gtest.h>

namespace tg
{
namespace
{

// Checks the router without a socket: first a table of path cleanings, then hand-built requests
// passed straight to dispatch. The fixture registers handlers for GET and POST on /x and for GET
// on /empty. The GET /x handler also appends to a string, which shows whether it ran and what
// target it was given. The remaining tests read the status, body and headers of the returned
// reply.
TEST(CleanPath, Table)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b", "/a/b"},    {"//a//b", "/a/b"},   {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},   {"/../a", "/a"},      {"/a/b/", "/a/b/"},
        {"/a//b/", "/a/b/"}, {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},
        {"", "/"},           {"/", "/"},           {"//", "/"},
        {"/.", "/"},         {"a/b", "/a/b"},      {"/a/..b/c", "/a/..b/c"},
        {"/a/b/.", "/a/b"},  {"/a/b/./", "/a/b/"}, {"/..", "/"},
    };
    for (const auto& [in, out] : cases)
    {
        EXPECT_EQ(cleanPath(in), out) << in;
    }
}

class RouterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        router.handle("GET", "/x",
                      [this](Reply& w, const Request& r)
                      {
                          calls += "GET " + r.target + ";";
                          w.body = "plain";
                      });
        router.handle("POST", "/x",
                      [](Reply& w, const Request&)
                      {
                          w.setHeader("Content-Type", "application/json;charset=utf-8");
                          w.body = "{}";
                      });
        router.handle("GET", "/empty", [](Reply& w, const Request&) { w.status = 204; });
    }
    Reply get(const std::string& method, const std::string& target)
    {
        return router.dispatch(Request{method, target, "", std::nullopt});
    }

    Router router;
    std::string calls;
};

TEST_F(RouterTest, MatchesExactPathAndMethod)
{
    Reply r = get("GET", "/x?q=1");
    EXPECT_EQ(r.status, 200u);
    // The query plays no part in the match, yet the handler still sees the target with it.
    EXPECT_EQ(calls, "GET /x?q=1;");
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");

    r = get("POST", "/x");
    EXPECT_EQ(*r.header("Content-Type"), "application/json;charset=utf-8");
    // A type set by the handler stops the default from being added, so there is one header and not
    // two.
    ASSERT_EQ(r.headers.size(), 1u);

    r = get("GET", "/empty");
    EXPECT_EQ(r.status, 204u);
    EXPECT_TRUE(r.headers.empty());
}

TEST_F(RouterTest, OtherMethodsPathsAndUncleanPaths)
{
    for (const char* m : {"HEAD", "get", "PUT", "DELETE", "PATCH", "OPTIONS"})
    {
        const Reply r = get(m, "/x");
        EXPECT_EQ(r.status, 405u) << m;
        EXPECT_TRUE(r.body.empty());
        EXPECT_TRUE(r.headers.empty());
    }
    for (const char* p : {"/x/", "/X", "/y", "/", "/x/z"})
    {
        const Reply r = get("GET", p);
        EXPECT_EQ(r.status, 404u) << p;
        EXPECT_EQ(r.body, "404 page not found\n");
        EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
    }
    // Cleaning comes before both lookups: DELETE has no handler and /x/ is not registered, yet the
    // answer is 301. In the path, // becomes /, the dot segment goes and y/.. cancels out, leaving
    // /x/. The double slash in the query stays.
    const Reply r = get("DELETE", "//x/./y/../?a=b//c");
    EXPECT_EQ(r.status, 301u);
    EXPECT_EQ(*r.header("Location"), "/x/?a=b//c");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(calls, "");
}

} // namespace
} // namespace tg
