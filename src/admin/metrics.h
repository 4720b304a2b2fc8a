// GET /api/metrics: the worker's figures in the Prometheus text format (version 0.0.4).
#pragma once

#include <string>

#include "server/rest.h"

namespace tarvex::admin {

// The whole exposition: every series with its HELP and TYPE lines.
std::string RenderMetrics();

// The endpoint: 200 with Content-Type "text/plain; version=0.0.4; charset=utf-8".
void getMetrics(server::ResponseWriter& w, server::Request& r);

}  // namespace tarvex::admin
