// Test support: loads the fake inventory module (libtarn_fakeinv.so of this
// build) and routes events for module 0x419000 to it through the event
// router, without the module manager.
#ifndef FAKEINV_LOADER_H
#define FAKEINV_LOADER_H

#include <dlfcn.h>
#include <openssl/evp.h>

#include <string>

#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_module_mgr.h"

// The digest (OpenSSL name: "MD5", "SHA1", "SHA256") of data as upper-case
// hexadecimal, to compare the module's answers with.
inline std::string DigestHex(const char *name, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    EVP_MD_free(md);
    char text[2 * EVP_MAX_MD_SIZE + 1];
    hash_binary_to_string(out, text, n, 0);
    return text;
}

class FakeInv {
public:
    // lib_dir: the build's library folder; args: the module's argument string.
    FakeInv(const std::string &lib_dir, const char *args)
    {
        handle_ = dlopen((lib_dir + "/libtarn_fakeinv.so").c_str(), RTLD_NOW);
        if (!handle_)
            return;
        auto get = reinterpret_cast<tarn_module_operations *(*)()>(dlsym(handle_, "get_tarn_operations"));
        configure_ = reinterpret_cast<void (*)(const char *)>(dlsym(handle_, "fakeinv_test_configure"));
        ops_ = get ? get() : nullptr;
        if (!ops_)
            return;
        ctx_ = ops_->init(args);
        self_ = this;
        old_ = tarn_event_set_router(&FakeInv::Route);
    }
    ~FakeInv()
    {
        if (ops_) {
            tarn_event_set_router(old_);
            ops_->destroy(ctx_);
        }
        self_ = nullptr;
        if (handle_)
            dlclose(handle_);
    }
    FakeInv(const FakeInv &) = delete;
    FakeInv &operator=(const FakeInv &) = delete;

    bool Ok() const { return ops_ != nullptr && configure_ != nullptr; }
    void Configure(const char *args) const { configure_(args); }

private:
    static int Route(tarn_event_t *ev, void **result, uint64_t *size)
    {
        if (!self_ || ev->dst_module_id != self_->ops_->id())
            return -1;
        return self_->ops_->receive_event(self_->ctx_, ev, result, size);
    }

    static inline FakeInv *self_ = nullptr;
    void *handle_ = nullptr;
    tarn_module_operations *ops_ = nullptr;
    void *ctx_ = nullptr;
    void (*configure_)(const char *) = nullptr;
    tarn_event_router_fn old_ = nullptr;
};

#endif
