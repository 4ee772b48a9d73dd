// XSL transformation hooks of the active-content scanner. No transformer is
// built in, so a transformation produces no output to scan.
#include "sapscan_scan.h"

extern "C" {

int xslt_init(void) { return 0; }

int xslt_transform(const void *doc, size_t doc_len, const char *base_uri, xslt_output_cb out_cb, void *user)
{
    (void)doc;
    (void)doc_len;
    (void)base_uri;
    (void)out_cb;
    (void)user;
    return 0;
}

int xslt_fini(int rc) { return rc; }

} // extern "C"
