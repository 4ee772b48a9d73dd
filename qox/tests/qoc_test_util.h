// Helpers of the qoc tests: in-process compiles of policy text.
#pragma once

#include <memory>
#include <string>

#include "qox/qoc_compile.h"

namespace qoctest {

struct compiled {
    int errors = 0;
    std::string out, err;  // what the compile printed
    std::unique_ptr<qox_config_header> h = std::make_unique<qox_config_header>();
    const qox_rule_set& rules() const { return *h->rules; }
    const qox_program& prog() const { return *h->program; }
    uint32_t slot(uint32_t n) const { return h->settings[n]; }
};

// Compiles plain policy text (no preload: dir is a folder without one).
compiled compile_text(const std::string& xml, const std::string& dir = "/nonexistent-qoc-dir");

// The same without capturing the output (for death tests).
compiled compile_quiet(const std::string& xml, const std::string& dir = "/nonexistent-qoc-dir");

// A policy: <fset>, the agent port setting (every policy needs one), the
// given body, </fset>.
std::string policy(const std::string& body, bool agent_port = true);
// A policy with a packet engine holding the given children.
std::string engine(const std::string& children, const std::string& settings = "");

bool bit(const uint32_t* set, uint32_t n);

}  // namespace qoctest
