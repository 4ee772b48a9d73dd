// Helpers of the cloud module's tests: a global configuration record built
// from strings.
#pragma once

#include <cstring>
#include <string>

#include "tarn_am_config.h"

namespace tolvantest {

// A tarn_global_config whose texts point into this object (null when unset).
struct GlobalConfig {
    // Backing strings for the record's text pointers. Get hands out their c_str() buffers, so
    // after changing one the record must be fetched again.
    std::string server, hostGuid, tenantGuid, companyId, proxyAddr, proxyUser, proxyPass;
    // The set flags keep "never set" apart from "set to an empty string": only an unset text
    // becomes a null pointer in the record.
    bool hasServer = false, hasHostGuid = false, hasTenant = false, hasCompany = false;
    bool proxy = false, proxyAuth = false;
    // Kind and port go into the record even when Proxy was never called, so there they read 0.
    int proxyKind = 0, proxyPort = 0;
    tarn_global_config rec;

    GlobalConfig &Server(const std::string &s) { server = s; hasServer = true; return *this; }
    GlobalConfig &HostGuid(const std::string &s) { hostGuid = s; hasHostGuid = true; return *this; }
    GlobalConfig &Tenant(const std::string &s) { tenantGuid = s; hasTenant = true; return *this; }
    GlobalConfig &Company(const std::string &s) { companyId = s; hasCompany = true; return *this; }
    GlobalConfig &Proxy(int kind, const std::string &addr, int port)
    {
        proxy = true;
        proxyKind = kind;
        proxyAddr = addr;
        proxyPort = port;
        return *this;
    }
    GlobalConfig &ProxyAuth(const std::string &user, const std::string &pass)
    {
        proxyAuth = true;
        proxyUser = user;
        proxyPass = pass;
        return *this;
    }

    // The record, pointing into this object: valid while it lives unchanged.
    const tarn_global_config *Get()
    {
        // Zeroing first clears every record field not assigned below, so each call to Get starts
        // from the same blank record.
        memset(&rec, 0, sizeof(rec));
        rec.tolvan_server = hasServer ? const_cast<char *>(server.c_str()) : nullptr;
        rec.host_guid = hasHostGuid ? const_cast<char *>(hostGuid.c_str()) : nullptr;
        rec.tenant_guid = hasTenant ? const_cast<char *>(tenantGuid.c_str()) : nullptr;
        rec.company_id = hasCompany ? const_cast<char *>(companyId.c_str()) : nullptr;
        rec.tolvan_proxy.enable = proxy ? 1 : 0;
        rec.tolvan_proxy.kind = proxyKind;
        rec.tolvan_proxy.port = proxyPort;
        // The address is null unless Proxy was called. User and password stay null unless
        // ProxyAuth was called, whether or not Proxy was.
        rec.tolvan_proxy.addr = proxy ? const_cast<char *>(proxyAddr.c_str()) : nullptr;
        rec.tolvan_proxy.auth_enable = proxyAuth ? 1 : 0;
        rec.tolvan_proxy.user = proxyAuth ? const_cast<char *>(proxyUser.c_str()) : nullptr;
        rec.tolvan_proxy.pass = proxyAuth ? const_cast<char *>(proxyPass.c_str()) : nullptr;
        return &rec;
    }
};

} // namespace tolvantest
