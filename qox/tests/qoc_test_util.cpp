/*
 * Compiles policy text in process. Each compile wraps the string in a read-only OpenSSL memory BIO
 * over its bytes and fills a fresh compiled result, and compile_text also captures stdout and
 * stderr through gtest. policy and engine build the XML those compiles take.
 */
#include "qoc_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstdio>

#include "qox/globals.h"

namespace qoctest {

compiled compile_text(const std::string& xml, const std::string& dir) {
    compiled r;
    BIO* bio = BIO_new_mem_buf(xml.data(), int(xml.size()));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.errors = qoc_compile(dir.c_str(), bio, *r.h);
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    BIO_free(bio);
    return r;
}

compiled compile_quiet(const std::string& xml, const std::string& dir) {
    compiled r;
    BIO* bio = BIO_new_mem_buf(xml.data(), int(xml.size()));
    r.errors = qoc_compile(dir.c_str(), bio, *r.h);
    BIO_free(bio);
    return r;
}

std::string policy(const std::string& body, bool agent_port) {
    return std::string("<?xml version=\"1.0\"?>\n<fset>\n") +
           (agent_port ? "<SystemSetting name=\"agentPort\" value=\"4118\"/>\n" : "") + body + "\n</fset>\n";
}

std::string engine(const std::string& children, const std::string& settings) {
    return policy(settings + "<PacketEngine>\n" + children + "\n</PacketEngine>");
}

// Bit n sits in word n/32 at position n%32, so n = 37 reads word 1, bit 5.
bool bit(const uint32_t* set, uint32_t n) { return (set[n / 32] >> (n % 32)) & 1u; }

}  // namespace qoctest
