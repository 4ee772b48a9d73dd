// Old name of the records tests' log capture, kept only so that tests still
// written against it build; the capture lives in tests/support (tarn_test).
#ifndef RECORDS_LOG_CAPTURE_H
#define RECORDS_LOG_CAPTURE_H

#include "tarn_test/log_capture.h"

using LogCapture = tarn_test::LogCapture;

#endif
