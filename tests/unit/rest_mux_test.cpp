// The REST multiplexer: route order, method and pattern matching, parameters in the request
// data map, the multiplexer's and the routes' chains, and the 404 reply.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "platform/http/handler.h"
#include "server/memory_writer.h"
#include "server/rest.h"

namespace tarvex::server {
namespace {

namespace http = platform::http;

// What the endpoint of the last request saw.
struct Seen {
  // Holds the name given to endpoint() at registration, not the path pattern: a request that
  // reaches "/config/:id" leaves "get" here.
  std::string route;
  std::map<std::string, std::string> strings;  // the data map's string entries
};

class RestMuxTest : public ::testing::Test {
 protected:
  // What the matching logged, as "category: message".
  std::vector<std::string> routeLines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.Lines()) out.push_back(line.category + ": " + line.message);
    return out;
  }
  // The log lines add up over the whole test, so a test that compares the full list has to send
  // just one request.
  test::LogCapture log_{{{"Route", "debug"}, {"URLMatcher", "debug"}}};

  RestHandler endpoint(std::string name) {
    // The handler runs after endpoint() has returned, so it holds its own copy of name. It writes
    // through this, which means the fixture must outlive every multiplexer that holds the handler.
    return [this, name](ResponseWriter& w, Request& r) {
      seen_ = Seen{name, {}};
      if (RequestDataPtr data = GetRequestData(r)) {
        for (const auto& [k, v] : *data) {
          // The pointer form of any_cast gives null for an entry of another type instead of
          // throwing, so entries that are not strings are skipped.
          if (const auto* s = std::any_cast<std::string>(&v)) seen_->strings[k] = *s;
        }
      }
      w.Write(name);
    };
  }

  // The admin API's four routes, registered in its order.
  void addAdminLikeRoutes(RestMux& mux) {
    // Two of these patterns share the start "/config" and differ in method and in the parameter.
    // The order tests and the log test depend on exactly this set of routes.
    mux.HandleFunc("GET", "/about", endpoint("about"));
    mux.HandleFunc("POST", "/config", endpoint("set"));
    mux.HandleFunc("GET", "/config/:id", endpoint("get"));
    mux.HandleFunc("GET", "/status", endpoint("status"));
  }

  // Returns the name of the endpoint that ran, or "" when none did, as after a 404 or a chain that
  // stopped. Pass out to look at the reply as well; without it the reply goes to a local writer
  // and is dropped.
  std::string send(const RestMux& mux, std::string method, std::string path,
                   MemoryResponseWriter* out = nullptr) {
    MemoryResponseWriter local;
    MemoryResponseWriter& w = out ? *out : local;
    http::Request r;
    r.method = std::move(method);
    r.url.path = std::move(path);
    // Cleared before each request; otherwise a request that reaches no endpoint would report the
    // route of the one before it.
    seen_.reset();
    mux.ServeHTTP(w, r);
    return seen_ ? seen_->route : "";
  }

  std::optional<Seen> seen_;
};

std::vector<std::string> routeOrder(const RestMux& mux) {
  std::vector<std::string> out;
  for (size_t i = 0; i < mux.routes().Len(); ++i) {
    out.push_back(mux.routes()[i].Method + " " + mux.routes()[i].Path);
  }
  return out;
}

TEST_F(RestMuxTest, RoutesAreOrderedBySegmentCountThenBySegmentBytes) {
  auto mux = NewRestMux("/api");
  addAdminLikeRoutes(*mux);
  // "/config/:id" splits into three segments (empty, "config", ":id") and so comes before the
  // two-segment paths. Those follow by bytes: about, config, status. The method plays no part, as
  // the POST between two GETs shows.
  EXPECT_EQ(routeOrder(*mux), (std::vector<std::string>{"GET /config/:id", "GET /about",
                                                        "POST /config", "GET /status"}));
  const struct {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"/a/b", "/z", true},                         // more segments first
      {"/z", "/a/b", false},  {"/a", "/b", true},   // then bytes of the first differing segment
      {"/b", "/a", false},    {"/a", "/a", false},  // equal: not less
      {"/a/", "/a", true},                          // the trailing slash makes an empty segment
      {"", "/", false},                             // "" has one segment, "/" two
      {"/\xC3", "/z", false},                       // unsigned bytes
  };
  for (const auto& c : cases) {
    // A fresh list for each pair keeps the paths at index 0 and 1, in the order they were
    // appended, which is what Less(0, 1) compares. The null handlers are fine here because no
    // request is served.
    Routes routes;
    routes.Append(NewRoute("GET", c.a, nullptr));
    routes.Append(NewRoute("GET", c.b, nullptr));
    EXPECT_EQ(routes.Less(0, 1), c.less) << c.a << " vs " << c.b;
  }
}

TEST_F(RestMuxTest, PicksTheFirstMatchingRouteAndFillsItsParameters) {
  auto mux = NewRestMux("/api");
  addAdminLikeRoutes(*mux);
  // Paths are given without the "/api" passed to NewRestMux and still match. GET /config shows the
  // walk through the sorted list: "/config/:id" needs the second slash, "/about" differs,
  // "/config" is registered for POST, "/status" differs, so the answer is 404.
  const struct {
    const char* method;
    const char* path;
    const char* route;  // "" for the 404
    std::map<std::string, std::string> strings;
  } cases[] = {
      {"GET", "/config/web", "get", {{"id", "web"}}},
      {"GET", "/config/", "get", {{"id", ""}}},
      {"GET", "/config/a/b", "get", {{"id", "a/b"}}},
      {"GET", "/config/a?b", "get", {{"id", "a"}}},  // a decoded %3F cuts the value
      {"GET", "/config", "", {}},
      {"POST", "/config/x", "set", {}},  // prefix test without parameters
      {"POST", "/config", "set", {}},
      {"PUT", "/config", "", {}},
      {"GET", "/aboutus", "about", {}},
      {"GET", "/about/x", "about", {}},
      {"POST", "/about", "", {}},
      {"GET", "/status", "status", {}},
      {"get", "/status", "", {}},  // methods compared byte for byte
      {"GET", "/", "", {}},
  };
  for (const auto& c : cases) {
    MemoryResponseWriter w;
    EXPECT_EQ(send(*mux, c.method, c.path, &w), c.route) << c.method << " " << c.path;
    if (*c.route == '\0') {
      EXPECT_EQ(w.Status(), 404) << c.path;
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.GetHeader().Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(seen_->strings, c.strings) << c.method << " " << c.path;
    }
  }
}

TEST_F(RestMuxTest, EmptyMethodMatchesEveryMethodAndEmptyPatternEveryPath) {
  auto mux = NewRestMux("");
  mux->HandleFunc("", "", endpoint("any"));
  for (const char* m : {"GET", "POST", "DELETE", "BREW"}) {
    EXPECT_EQ(send(*mux, m, "/whatever"), "any") << m;
  }
  EXPECT_EQ(send(*mux, "GET", ""), "any");
  auto slash = NewRestMux("");
  slash->HandleFunc("", "/", endpoint("slash"));
  EXPECT_EQ(send(*slash, "GET", "/x/y"), "slash");
  // The pattern "/" works as a prefix test too: "/x/y" begins with a slash and matches, while "x"
  // does not and reaches no endpoint.
  EXPECT_EQ(send(*slash, "GET", "x"), "");
}

TEST_F(RestMuxTest, EveryRequestGetsAFreshDataMapAndTheCallersRequestIsUntouched) {
  auto mux = NewRestMux("/api");
  mux->HandleFunc("GET", "/config/:id", endpoint("get"));
  mux->HandleFunc("GET", "/plain", endpoint("plain"));
  // Built here and not through send(), which makes its request internally: the test has to look at
  // the caller's own object after the call.
  http::Request r;
  r.method = "GET";
  r.url.path = "/config/one";
  MemoryResponseWriter w1;
  mux->ServeHTTP(w1, r);
  EXPECT_EQ(GetRequestData(r), nullptr) << "the map travels with the copy only";
  send(*mux, "GET", "/plain");
  EXPECT_TRUE(seen_->strings.empty()) << "no parameter leaks from an earlier request";
}

TEST_F(RestMuxTest, AStoppingChainAnswersBeforeAnyRouteIsTried) {
  auto mux = NewRestMux("/api");
  addAdminLikeRoutes(*mux);
  mux->Use(Middleware(+[](ResponseWriter& w, Request& r, const Next& next) {
    // send() sets no header fields, so the request below takes the 401 branch and next() is not
    // called. That alone keeps the routes from being tried.
    if (r.header.Get("Authorization") == "ok") {
      next();
      return;
    }
    platform::http::Error(w, "Unauthorized.", 401);
  }));
  MemoryResponseWriter w;
  EXPECT_EQ(send(*mux, "GET", "/nowhere", &w), "");
  EXPECT_EQ(w.Status(), 401) << "refused before the 404 of an unknown path";
  EXPECT_EQ(w.body(), "Unauthorized.\n");
  for (const auto& line : routeLines()) {
    EXPECT_EQ(line.find("match route"), std::string::npos) << "no route was tried: " << line;
  }
}

TEST_F(RestMuxTest, ARouteChainRunsBeforeItsEndpointAndCanStopIt) {
  auto mux = NewRestMux("/api");
  std::vector<std::string> order;
  // The returned reference is used for Add before the next HandleFunc call, so it does not depend
  // on routes staying in place while the list grows.
  Route& open = mux->HandleFunc(
      "GET", "/open", [&order](ResponseWriter&, Request&) { order.push_back("endpoint"); });
  // The step captures nothing, so it reaches the local vector through this static pointer. It is
  // set back to null at the end because the vector dies with the test.
  static std::vector<std::string>* trace = nullptr;
  trace = &order;
  static const char tag = 0;
  open.Add(Middleware(
      [](ResponseWriter&, Request&, const Next& next) {
        trace->push_back("step");
        next();
      },
      &tag));
  Route& closed = mux->HandleFunc("GET", "/closed", [&order](ResponseWriter&, Request&) {
    order.push_back("closed endpoint");
  });
  closed.Add(
      Middleware([](ResponseWriter& w, Request&, const Next&) { w.WriteHeader(400); }, &tag));
  send(*mux, "GET", "/open");
  MemoryResponseWriter w;
  send(*mux, "GET", "/closed", &w);
  // Neither "closed endpoint" nor a second "step" appears: the closed route's own step answers 400
  // and returns without calling next().
  EXPECT_EQ(order, (std::vector<std::string>{"step", "endpoint"}));
  EXPECT_EQ(w.Status(), 400);
  trace = nullptr;
}

TEST_F(RestMuxTest, ANoRouteMultiplexerAnswers404) {
  auto mux = NewRestMux("/api");
  MemoryResponseWriter w;
  send(*mux, "GET", "/about", &w);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST_F(RestMuxTest, MatchingLogsEveryRouteTried) {
  auto mux = NewRestMux("/api");
  addAdminLikeRoutes(*mux);
  send(*mux, "GET", "/status");
  // The lines name the request, not the route tried. In sorted order: "/config/:id" gives the
  // first three lines, "/about" one line since its method fits but its path does not, "/config"
  // two because of its method, and "/status" the last.
  EXPECT_EQ(routeLines(), (std::vector<std::string>{
                              "Route: match route: GET /status",
                              "URLMatcher: Match for /status",
                              "Route: Not match matcher reg",
                              "Route: match route: GET /status",
                              "Route: match route: GET /status",
                              "Route: method not match",
                              "Route: match route: GET /status",
                          }));
}

}  // namespace
}  // namespace tarvex::server
