// The service's metrics from the stream's status: what the metrics file and the metrics
// command show, taken from one status snapshot.
#pragma once

#include "common/metrics_text.h"
#include "common/stream_status.h"

// The figures of status; startTimeSeconds: when the service started, Unix time.
MetricsFigures StreamMetricsFigures(const StreamStatus& status, double startTimeSeconds);
