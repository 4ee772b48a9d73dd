#include "tarn_log.h"

extern "C" {
int tarn_log_mask = 31;
}
