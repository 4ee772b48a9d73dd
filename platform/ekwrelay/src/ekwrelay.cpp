// Stand-in update-relay library. It works on local folders only: a source is
// "file:///folder" with a "catalogue.json" that lists products, their
// components and the package file of each component; duplication copies the
// selected packages into "<repository>/packages" and records them in the
// repository's "server.ini".
//
// Repository layout written here:
//   packages/<component id>_merged.zip   the stored package, found again by export
//   packages/<catalogue file name>       the legacy copy listed in server.ini
//   server.ini                           [PATTERN], [ENGINE], [All_Product] entries

#include "ekwrelay.h"

#include <cJSON.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Six 4-byte ids (24 bytes), three 8-byte version fields (24) and an 8-byte revision give 56. A
// product adds a pointer and a count for 72. make_information packs products and items back to
// back in one block using these sizes.
static_assert(sizeof(EKWRELAY_EntityItem) == 56, "entity item layout");
static_assert(sizeof(EKWRELAY_Product) == 72, "product layout");
// Both text conversions treat one wchar_t as one whole code point up to U+10FFFF, which only
// 4-byte characters can hold.
static_assert(sizeof(wchar_t) == 4, "wide text is 4-byte characters");

namespace fs = std::filesystem;

namespace {

// Every context opens this one name, whatever its repository. With the initial count of 1, at most
// one context exists at a time across all processes.
constexpr const char* kSemaphoreName = "/ekwrelay";
// How long EKWRELAY_CreateContext waits for the semaphore before it gives up with EKWRELAY_E_BUSY.
constexpr int kSemaphoreWaitSeconds = 5;
// Size of each read while copying, and so the step between two PROGRESS events.
constexpr size_t kCopyChunk = 64 * 1024;

// Guards g_start_count; started() and Startup/Shutdown all take it.
std::mutex g_state_mutex;
// Number of Startup calls not yet matched by a Shutdown; contexts can be created only while it is
// above 0.
int g_start_count = 0;

bool started() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return g_start_count > 0;
}

// Wide text to UTF-8. U+DC80..U+DCFF carry raw bytes that were not valid
// UTF-8 on the caller's side; other surrogates and values beyond U+10FFFF
// cannot be encoded and make the text invalid.
std::optional<std::string> narrow_utf8(const wchar_t* text) {
    // A NULL text gives nullopt, which callers turn into EKWRELAY_E_INVALID_ARGUMENT, just as they
    // do for text that cannot be encoded.
    if (!text) return std::nullopt;
    std::string out;
    for (const wchar_t* p = text; *p; ++p) {
        const uint32_t c = static_cast<uint32_t>(*p);
        // For example U+DCE9 becomes the single raw byte 0xE9, so a byte path that was not UTF-8
        // comes through unchanged.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - 0xDC00));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two-byte form, e.g. U+00E9: 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9, giving C3
            // A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Values above U+10FFFF reach here; negative wchar_t values also land here after the
            // cast to uint32_t.
            return std::nullopt;
        }
    }
    return out;
}

// UTF-8 to wide text for the texts handed back in events (package names).
std::wstring widen_utf8(const std::string& text) {
    // Mirror of narrow_utf8: well-formed sequences become code points, and each byte that does not
    // start one becomes U+DC00+byte.
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c = b;
        size_t len = 1;
        // Lead bytes C2..DF, E0..EF and F0..F4 announce 2, 3 and 4 bytes. C0, C1, F5..FF and stray
        // continuation bytes take the raw-byte branch.
        if (b >= 0xC2 && b <= 0xDF) { len = 2; c = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; c = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; c = b & 0x07; }
        else if (b >= 0x80) { out.push_back(static_cast<wchar_t>(0xDC00 + b)); ++i; continue; }
        // A sequence cut off by the end of the text fails here.
        bool ok = i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        if (ok && len > 1) {
            // Overlong forms and encoded surrogates are refused: E0 80 80 decodes to 0, below the
            // 3-byte minimum 0x800, and ED A0 80 decodes to U+D800.
            const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        // On failure only the lead byte is consumed; the bytes after it are examined again one at
        // a time.
        if (!ok) { out.push_back(static_cast<wchar_t>(0xDC00 + b)); ++i; continue; }
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    return out;
}

// Key of a component or product in server.ini: the six identity fields without version. Class 1,
// type 5, language 9, platform 2, region 0, oem 0 gives "c1t5l9p2r0o0".
std::string component_id(const EKWRELAY_EntityItem& e) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "c%dt%dl%dp%dr%do%d", e.klass, e.type, e.language, e.platform,
                  e.region, e.oem);
    return buf;
}

// minor is in 1/10000 units, so it is padded to four digits: {3, 5000, 12} gives "3.5000.12".
std::string version_text(const EKWRELAY_Version& v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%llu.%04llu.%llu", static_cast<unsigned long long>(v.major),
                  static_cast<unsigned long long>(v.minor), static_cast<unsigned long long>(v.build));
    return buf;
}

// Name of a stored package. Putting the version in it lets several versions of one component sit
// side by side, e.g. "c1t5v3.5000.12l9p2r0o0_merged.zip".
std::string merged_name(const EKWRELAY_EntityItem& e) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "c%dt%dv%llu.%04llu.%llul%dp%dr%do%d_merged.zip", e.klass, e.type,
                  static_cast<unsigned long long>(e.version.major),
                  static_cast<unsigned long long>(e.version.minor),
                  static_cast<unsigned long long>(e.version.build), e.language, e.platform, e.region,
                  e.oem);
    return buf;
}

// Inverse of merged_name, used by stored_packages to recognise stored files among everything else
// in the folder.
std::optional<EKWRELAY_EntityItem> parse_merged_name(const std::string& name) {
    EKWRELAY_EntityItem e{};
    unsigned long long major = 0, minor = 0, build = 0;
    int used = -1;
    // %n is not counted in sscanf's result, so exactly 9 conversions are expected. used stays -1
    // when matching stops before the end; used equal to the length means nothing trails the name.
    if (std::sscanf(name.c_str(), "c%dt%dv%llu.%llu.%llul%dp%dr%do%d_merged.zip%n", &e.klass, &e.type,
                    &major, &minor, &build, &e.language, &e.platform, &e.region, &e.oem, &used) != 9 ||
        used < 0 || static_cast<size_t>(used) != name.size())
        return std::nullopt;
    // The version fields are filled only after the scan succeeded, so a failed scan never leaves
    // half a version behind.
    e.version = {major, minor, build};
    // The name must be exactly what merged_name writes, so that a package is
    // never taken for another one.
    if (merged_name(e) != name) return std::nullopt;
    // Example: "c1t5v3.5.12l9p2r0o0_merged.zip" scans with minor 5, but merged_name writes "0005",
    // so the comparison above rejects it.
    return e;
}

// -1 in the request is the wildcard; any other value must be equal.
bool field_matches(int32_t wanted, int32_t have) { return wanted == -1 || wanted == have; }

// A zero version in a request means any version, as entity_matches applies it.
bool version_is_zero(const EKWRELAY_Version& v) { return v.major == 0 && v.minor == 0 && v.build == 0; }

bool same_version(const EKWRELAY_Version& a, const EKWRELAY_Version& b) {
    return a.major == b.major && a.minor == b.minor && a.build == b.build;
}

// Compares major first, then minor, then build.
bool version_less(const EKWRELAY_Version& a, const EKWRELAY_Version& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.build < b.build;
}

// Does the catalogue or repository entity `have` answer the request `wanted`?
bool entity_matches(const EKWRELAY_EntityItem& wanted, const EKWRELAY_EntityItem& have) {
    // class and type have no wildcard. Wildcards exist only on the wanted side, and a wanted
    // revision of 0 also matches any revision.
    if (wanted.klass != have.klass || wanted.type != have.type) return false;
    if (!field_matches(wanted.language, have.language) || !field_matches(wanted.platform, have.platform) ||
        !field_matches(wanted.region, have.region) || !field_matches(wanted.oem, have.oem))
        return false;
    if (!version_is_zero(wanted.version) && !same_version(wanted.version, have.version)) return false;
    return wanted.revision == 0 || wanted.revision == have.revision;
}

// Ignores version and revision, so all stored versions of one component compare equal; pruning
// relies on this.
bool same_identity(const EKWRELAY_EntityItem& a, const EKWRELAY_EntityItem& b) {
    return a.klass == b.klass && a.type == b.type && a.language == b.language &&
           a.platform == b.platform && a.region == b.region && a.oem == b.oem;
}

struct Status {
    int code;
    explicit Status(int c) : code(c) {}
};

// ---------------------------------------------------------------- catalogue

struct CatComponent {
    // Entity as read from the catalogue, where absent language, platform, region and oem fields
    // hold -1.
    EKWRELAY_EntityItem item{};
    // Source folder joined with the catalogue's relative package path.
    fs::path package;     // absolute path of the package file
    // Used both as the legacy copy's name in the packages folder and in the server.ini value.
    std::string file_name;  // its last path element, the legacy name
};

// One catalogue product with its components in catalogue order.
struct CatProduct {
    EKWRELAY_EntityItem item{};
    std::vector<CatComponent> components;
};

// Accepts only a finite, integer-valued number within [lo, hi]; 2.5, "3" or a value out of range
// fail. A missing optional key gives the fallback.
bool json_int(const cJSON* obj, const char* key, double lo, double hi, double fallback, bool required,
              double* out) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!v) {
        if (required) return false;
        *out = fallback;
        return true;
    }
    if (!cJSON_IsNumber(v)) return false;
    const double d = v->valuedouble;
    if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi) return false;
    *out = d;
    return true;
}

bool json_entity(const cJSON* obj, EKWRELAY_EntityItem* e) {
    // 2^53 bounds the unsigned fields: up to there every integer is exact in a double, so the
    // casts below lose nothing.
    constexpr double i32lo = -2147483648.0, i32hi = 2147483647.0, u53 = 9007199254740992.0;
    double klass, type, language, platform, region, oem, major, minor, build, revision;
    // class and type are required; identity fields otherwise default to -1 and version and
    // revision to 0.
    if (!cJSON_IsObject(obj) || !json_int(obj, "class", i32lo, i32hi, 0, true, &klass) ||
        !json_int(obj, "type", i32lo, i32hi, 0, true, &type) ||
        !json_int(obj, "language", i32lo, i32hi, -1, false, &language) ||
        !json_int(obj, "platform", i32lo, i32hi, -1, false, &platform) ||
        !json_int(obj, "region", i32lo, i32hi, -1, false, &region) ||
        !json_int(obj, "oem", i32lo, i32hi, -1, false, &oem) ||
        !json_int(obj, "major", 0, u53, 0, false, &major) ||
        !json_int(obj, "minor", 0, u53, 0, false, &minor) ||
        !json_int(obj, "build", 0, u53, 0, false, &build) ||
        !json_int(obj, "revision", 0, u53, 0, false, &revision))
        return false;
    // Each value was range-checked above, so the narrowing casts are exact.
    e->klass = static_cast<int32_t>(klass);
    e->type = static_cast<int32_t>(type);
    e->language = static_cast<int32_t>(language);
    e->platform = static_cast<int32_t>(platform);
    e->region = static_cast<int32_t>(region);
    e->oem = static_cast<int32_t>(oem);
    e->version = {static_cast<uint64_t>(major), static_cast<uint64_t>(minor), static_cast<uint64_t>(build)};
    e->revision = static_cast<uint64_t>(revision);
    return true;
}

// A package path must stay inside its source folder.
bool safe_relative(const std::string& rel) {
    // Rejects empty and absolute paths.
    if (rel.empty() || rel.front() == '/') return false;
    // Any ".." element fails, e.g. "a/../b".
    for (const auto& part : fs::path(rel)) {
        if (part == "..") return false;
    }
    // A path ending in a separator, such as "dir/", has no file name and fails.
    return fs::path(rel).has_filename();
}

// Turns each %XX into its byte and copies other characters as they are; a malformed escape makes
// the URL invalid.
int percent_decode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') { out->push_back(in[i]); continue; }
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return EKWRELAY_E_INVALID_ARGUMENT;
        const char hex[3] = {in[i + 1], in[i + 2], 0};
        const char c = static_cast<char>(std::strtol(hex, nullptr, 16));
        // A decoded zero byte is refused because the path goes to calls that stop at the first
        // zero byte.
        if (c == 0) return EKWRELAY_E_INVALID_ARGUMENT;
        out->push_back(c);
        i += 2;
    }
    return EKWRELAY_OK;
}

int source_folder(const EKWRELAY_Source& source, fs::path* folder) {
    const auto url = narrow_utf8(source.url);
    if (!url || url->empty()) return EKWRELAY_E_INVALID_ARGUMENT;
    // Proxy types 0 and 1 are accepted and then unused, since nothing goes over the network.
    if (source.proxy && source.proxy->type > 1) return EKWRELAY_E_INVALID_ARGUMENT;
    const std::string scheme = "file://";
    // Any other scheme is EKWRELAY_E_UNSUPPORTED_SOURCE.
    if (url->compare(0, scheme.size(), scheme) != 0) return EKWRELAY_E_UNSUPPORTED_SOURCE;
    std::string rest = url->substr(scheme.size());
    if (rest.compare(0, 10, "localhost/") == 0) rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/') return EKWRELAY_E_UNSUPPORTED_SOURCE;
    std::string path;
    // Decoding comes after the host check, so "%2F" cannot make a host name look like a path.
    if (const int rc = percent_decode(rest, &path); rc <= 0) return rc;
    *folder = path;
    return EKWRELAY_OK;
}

// Expects an object with a "products" array. Each product carries entity fields and an optional
// "components" array whose entries add a "package" string.
int load_catalogue(const fs::path& folder, std::vector<CatProduct>* products) {
    std::ifstream in(folder / "catalogue.json", std::ios::binary);
    if (!in) return EKWRELAY_E_CATALOGUE;
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // An unreadable or malformed file fails with EKWRELAY_E_CATALOGUE, like a missing one.
    cJSON* root = cJSON_ParseWithLength(body.data(), body.size());
    if (!root) return EKWRELAY_E_CATALOGUE;
    int rc = EKWRELAY_OK;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "products");
    // Any bad entry fails the whole catalogue, and with it the calling select_products.
    if (!cJSON_IsArray(list)) rc = EKWRELAY_E_CATALOGUE;
    const cJSON* p = nullptr;
    if (rc > 0) {
        cJSON_ArrayForEach(p, list) {
            CatProduct product;
            if (!json_entity(p, &product.item)) { rc = EKWRELAY_E_CATALOGUE; break; }
            const cJSON* comps = cJSON_GetObjectItemCaseSensitive(p, "components");
            // A missing "components" key leaves the product without components, as
            // cJSON_ArrayForEach visits nothing for NULL.
            if (comps && !cJSON_IsArray(comps)) { rc = EKWRELAY_E_CATALOGUE; break; }
            const cJSON* c = nullptr;
            cJSON_ArrayForEach(c, comps) {
                CatComponent comp;
                const cJSON* pkg = cJSON_GetObjectItemCaseSensitive(c, "package");
                // The package must be a string naming a relative path with no ".." element and
                // with a file name.
                if (!json_entity(c, &comp.item) || !cJSON_IsString(pkg) || !safe_relative(pkg->valuestring)) {
                    rc = EKWRELAY_E_CATALOGUE;
                    break;
                }
                comp.package = folder / pkg->valuestring;
                comp.file_name = comp.package.filename().string();
                product.components.push_back(std::move(comp));
            }
            if (rc <= 0) break;
            products->push_back(std::move(product));
        }
    }
    // The parsed tree is freed on every path once parsing succeeded.
    cJSON_Delete(root);
    return rc;
}

// ---------------------------------------------------------------- selection

struct Selected {
    // Points into the catalogues filled by select_products, so a Selected is valid only while
    // those vectors live unchanged.
    const CatProduct* product;
    std::vector<const CatComponent*> components;
};

// Loads every source's catalogue, then picks for each requested product the matching catalogue
// products and components.
int select_products(const EKWRELAY_Product* products, size_t product_count, const EKWRELAY_Source* sources,
                    size_t source_count, std::vector<std::vector<CatProduct>>* catalogues,
                    std::vector<Selected>* selection) {
    if (product_count > 0 && !products) return EKWRELAY_E_INVALID_ARGUMENT;
    if (source_count > 0 && !sources) return EKWRELAY_E_INVALID_ARGUMENT;
    // No products requested: success with an empty selection, and no source is read.
    if (product_count == 0) return EKWRELAY_OK;
    if (source_count == 0) return EKWRELAY_E_NO_SOURCE;
    // Every catalogue is filled before any pointer into it is taken, so no later growth moves the
    // entries that Selected points to.
    catalogues->resize(source_count);
    for (size_t s = 0; s < source_count; ++s) {
        fs::path folder;
        // One unreadable source fails the whole call, even when another source would serve every
        // product.
        if (const int rc = source_folder(sources[s], &folder); rc <= 0) return rc;
        if (const int rc = load_catalogue(folder, &(*catalogues)[s]); rc <= 0) return rc;
    }
    for (size_t i = 0; i < product_count; ++i) {
        const EKWRELAY_Product& wanted = products[i];
        if (wanted.component_count > 0 && !wanted.components) return EKWRELAY_E_INVALID_ARGUMENT;
        bool found = false;
        // The first source that knows the product serves it.
        for (const auto& catalogue : *catalogues) {
            // Every matching product of the serving catalogue is selected, so one request with
            // wildcards can select several products.
            for (const auto& product : catalogue) {
                if (!entity_matches(wanted.item, product.item)) continue;
                found = true;
                Selected sel{&product, {}};
                if (wanted.component_count == 0) {
                    // A request with no components takes every component of the product.
                    for (const auto& c : product.components) sel.components.push_back(&c);
                } else {
                    for (uint64_t k = 0; k < wanted.component_count; ++k) {
                        bool any = false;
                        for (const auto& c : product.components) {
                            if (!entity_matches(wanted.components[k], c.item)) continue;
                            any = true;
                            // A component matched by two requested entries is stored only once.
                            if (std::find(sel.components.begin(), sel.components.end(), &c) ==
                                sel.components.end())
                                sel.components.push_back(&c);
                        }
                        // Each requested component must match at least one component of every
                        // product the request matched.
                        if (!any) return EKWRELAY_E_COMPONENT_NOT_FOUND;
                    }
                }
                selection->push_back(std::move(sel));
            }
            // Later sources are not searched once one catalogue served the product.
            if (found) break;
        }
        if (!found) return EKWRELAY_E_PRODUCT_NOT_FOUND;
    }
    return EKWRELAY_OK;
}

// One block, released with free() by EKWRELAY_DestroyData.
int make_information(const std::vector<Selected>& selection, EKWRELAY_Information** out) {
    // Builds one block: the EKWRELAY_Information header, then the products, then all component
    // items. For 2 products with 3 and 0 components that is the header plus 2×72 plus 3×56 bytes.
    size_t comps = 0;
    for (const auto& s : selection) comps += s.components.size();
    const size_t size = sizeof(EKWRELAY_Information) + selection.size() * sizeof(EKWRELAY_Product) +
                        comps * sizeof(EKWRELAY_EntityItem);
    // calloc zeroes the block; EKWRELAY_DestroyData releases it with free().
    auto* block = static_cast<unsigned char*>(std::calloc(1, size));
    if (!block) return EKWRELAY_E_NO_MEMORY;
    auto* info = reinterpret_cast<EKWRELAY_Information*>(block);
    auto* prods = reinterpret_cast<EKWRELAY_Product*>(block + sizeof(EKWRELAY_Information));
    // Items follow the last product; each product's components point to its own run of items, in
    // selection order.
    auto* items = reinterpret_cast<EKWRELAY_EntityItem*>(prods + selection.size());
    info->products = selection.empty() ? nullptr : prods;
    info->product_count = selection.size();
    for (size_t i = 0; i < selection.size(); ++i) {
        prods[i].item = selection[i].product->item;
        // A product without components gets a NULL pointer and count 0.
        prods[i].components = selection[i].components.empty() ? nullptr : items;
        prods[i].component_count = selection[i].components.size();
        // Copies by value, so the block does not depend on the catalogues that are freed after the
        // call.
        for (const auto* c : selection[i].components) *items++ = c->item;
    }
    *out = info;
    return EKWRELAY_OK;
}

// ---------------------------------------------------------------- server.ini

const char* const kStandardSections[] = {"PATTERN", "ENGINE", "All_Product"};

// Sections keep the order of first appearance, with the three standard ones always first; keys
// keep their order and a repeated key replaces its value.
struct ServerIni {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;

    // The standard sections exist, empty, even when the file is missing or lacks them.
    ServerIni() {
        for (const char* s : kStandardSections) {
            order.emplace_back(s);
            sections[s];
        }
    }

    // A new section goes to the end of the order; an existing key is overwritten in place.
    void set(const std::string& section, const std::string& key, const std::string& value) {
        if (!sections.count(section)) order.push_back(section);
        auto& entries = sections[section];
        for (auto& kv : entries) {
            if (kv.first == key) { kv.second = value; return; }
        }
        entries.emplace_back(key, value);
    }

    // A missing file leaves only the standard sections. Lines before the first header, lines
    // without '=', and lines starting with '=' are dropped.
    void read(const fs::path& file) {
        std::ifstream in(file);
        std::string line, section;
        while (std::getline(in, line)) {
            // Strips the CR of CRLF line endings.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                section = line.substr(1, line.size() - 2);
                // A repeated header continues the existing section rather than adding another.
                if (!sections.count(section)) { order.push_back(section); sections[section]; }
                continue;
            }
            const auto eq = line.find('=');
            if (section.empty() || eq == std::string::npos || eq == 0) continue;
            set(section, line.substr(0, eq), line.substr(eq + 1));
        }
    }

    // Writes every section followed by a blank line; lines dropped by read do not come back.
    std::string text() const {
        std::string out;
        for (const auto& name : order) {
            out += "[" + name + "]\n";
            for (const auto& kv : sections.at(name)) out += kv.first + "=" + kv.second + "\n";
            out += "\n";
        }
        return out;
    }
};

// Retries after EINTR and carries on after short writes; a write of 0 bytes counts as failure so
// the loop cannot spin.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until the buffer is full or the file ends, so that the pieces do not
// depend on how the system splits the reads. -1 on a read error.
ssize_t read_full(int fd, char* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of file: returns what was read, possibly 0.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// fsync on the folder makes new names and renames in it durable; failures are ignored.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Temporary names of files being written; a file under such a name was left
// by a run that died.
constexpr const char* kPartSuffix = ".part";
// Suffix of server.ini while write_file_atomically writes it.
constexpr const char* kTmpSuffix = ".tmp";

// A new file under a temporary name: an old one there is taken over, and a
// link planted there is not written through.
int create_temporary(const fs::path& path) {
    ::unlink(path.c_str());
    // After the unlink, O_EXCL makes creation fail if anything reappears under the name instead of
    // opening it, and O_NOFOLLOW refuses a link there.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Written under "<file>.tmp", synced, renamed: the file is the old text or
// the whole new one.
bool write_file_atomically(const fs::path& file, const std::string& text) {
    // Next to the target, so the rename stays within one file system.
    const fs::path tmp = file.string() + kTmpSuffix;
    const int fd = create_temporary(tmp);
    if (fd < 0) return false;
    // The data is synced before the rename, so after a crash the name holds either the old text or
    // the complete new one.
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // The descriptor is closed even when writing failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    else sync_folder(file.parent_path());
    return ok;
}

// Copies `from` to `to` under "<to>.part", synced and renamed: `to` holds the
// old file or the whole new one. begin(total) runs once both files are open,
// piece(total, done) after each piece read; either may cancel by returning
// false.
template <typename Begin, typename Piece>
int copy_whole(const fs::path& from, const fs::path& to, Begin&& begin, Piece&& piece) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return EKWRELAY_E_COPY;
    struct stat st {};
    // The size is used only for the events; the copy reads until end of file. If fstat fails,
    // total is 0.
    const uint64_t total = fstat(in, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const fs::path part = to.string() + kPartSuffix;
    const int out = create_temporary(part);
    if (out < 0) {
        ::close(in);
        return EKWRELAY_E_COPY;
    }
    // begin runs after both files are open. Cancelling there, like any later failure, removes the
    // ".part" file.
    int rc = begin(total) ? EKWRELAY_OK : EKWRELAY_E_CANCELLED;
    std::vector<char> buf(kCopyChunk);
    uint64_t done = 0;
    while (rc > 0) {
        // A read shorter than the chunk means end of file. 150 KiB copies in pieces of 64, 64 and
        // 22 KiB; 128 KiB gives a third, empty piece that repeats done = 131072.
        const ssize_t n = read_full(in, buf.data(), buf.size());
        if (n < 0 || !write_all(out, buf.data(), static_cast<size_t>(n))) {
            rc = EKWRELAY_E_COPY;
            break;
        }
        done += static_cast<uint64_t>(n);
        // A cancel takes effect after the current piece is written; the loop then stops because rc
        // is no longer above 0.
        if (!piece(total, done)) rc = EKWRELAY_E_CANCELLED;
        if (static_cast<size_t>(n) < buf.size()) break;
    }
    ::close(in);
    // Only a successful copy is synced.
    if (rc > 0 && ::fsync(out) != 0) rc = EKWRELAY_E_COPY;
    if (::close(out) != 0 && rc > 0) rc = EKWRELAY_E_COPY;
    // The rename replaces `to` in one step.
    if (rc > 0 && ::rename(part.c_str(), to.c_str()) != 0) rc = EKWRELAY_E_COPY;
    // On any failure the partial file is removed and an existing `to` stays as it was.
    if (rc <= 0) ::unlink(part.c_str());
    return rc;
}

// Removes what a run that died left under the temporary names.
void sweep_leftovers(const fs::path& repository, const fs::path& packages) {
    // Errors while sweeping are ignored; duplication goes on regardless.
    std::error_code ec;
    fs::remove(repository / ("server.ini" + std::string(kTmpSuffix)), ec);
    for (fs::directory_iterator it(packages, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // is_regular_file follows links, so the is_symlink test keeps links named "*.part" from
        // being removed.
        if (name.ends_with(kPartSuffix) && it->is_regular_file(kind) && !it->is_symlink(kind))
            fs::remove(it->path(), kind);
    }
}

}  // namespace

// ---------------------------------------------------------------- context

struct EKWRELAY_Context {
    // Folder given to EKWRELAY_CreateContext, after conversion to UTF-8.
    fs::path repository;
    // Held with one count taken from the semaphore, from EKWRELAY_CreateContext until
    // EKWRELAY_DestroyContext posts it back.
    sem_t* semaphore = SEM_FAILED;
    // Values stored by EKWRELAY_SetOption; only keepcount is read.
    std::map<int, int64_t> options;
    // One callback and user pointer per event id; NULL means no subscriber.
    EKWRELAY_EventCallback callbacks[EKWRELAY_EVENT_COUNT] = {};
    void* users[EKWRELAY_EVENT_COUNT] = {};

    // False when the subscriber asked to stop.
    bool fire(int event, uint64_t total, uint64_t finished, const std::wstring* information) {
        // An event without a subscriber counts as "go on".
        if (!callbacks[event]) return true;
        // The text pointer refers into the caller's wstring and is valid only during the callback.
        const EKWRELAY_Progress progress{total, finished, information ? information->c_str() : nullptr};
        return callbacks[event](event, &progress, users[event]) != 0;
    }

    // An option never set reads as 0; for keepcount that means keep every version.
    int64_t option(int id) const {
        const auto it = options.find(id);
        return it == options.end() ? 0 : it->second;
    }
};

namespace {

// Copies one package with progress events; the file appears under its final
// name only when complete.
int copy_package(EKWRELAY_Context* ctx, const fs::path& from, const fs::path& to, const std::wstring& name) {
    // The callbacks record the size and bytes copied so that DOWNLOADEND reports the final counts,
    // e.g. total = finished = 153600 for a 150 KiB package.
    uint64_t copied = 0, size = 0;
    const int rc = copy_whole(
        from, to,
        [&](uint64_t total) {
            size = total;
            return ctx->fire(EKWRELAY_EVENT_DOWNLOADBEGIN, total, 0, &name);
        },
        [&](uint64_t total, uint64_t done) {
            copied = done;
            return ctx->fire(EKWRELAY_EVENT_PROGRESS, total, done, &name);
        });
    // A failed or cancelled copy fires no DOWNLOADEND.
    if (rc <= 0) return rc;
    // Cancelling at DOWNLOADEND still leaves the complete package in place, as the rename has
    // already happened.
    if (!ctx->fire(EKWRELAY_EVENT_DOWNLOADEND, size, copied, &name)) return EKWRELAY_E_CANCELLED;
    return EKWRELAY_OK;
}

// Same atomic copy with no events and no cancel.
int copy_quietly(const fs::path& from, const fs::path& to) {
    return copy_whole(from, to, [](uint64_t) { return true; }, [](uint64_t, uint64_t) { return true; });
}

// The legacy copy shares the stored file's content; a hard link when the
// file system allows it.
int store_legacy_copy(const fs::path& merged, const fs::path& legacy) {
    // link() fails when the name exists, so the old legacy file is removed first.
    std::error_code ec;
    fs::remove(legacy, ec);
    // A hard link shares the stored file's content and takes no further space.
    if (::link(merged.c_str(), legacy.c_str()) == 0) return EKWRELAY_OK;
    // When linking fails, e.g. on a file system without hard links, a full copy is made through a
    // ".part" file.
    return copy_quietly(merged, legacy);
}

// Lists only files whose names parse exactly as merged names; legacy copies, ".part" files and
// others are skipped. A listing error gives what was found so far.
std::vector<std::pair<EKWRELAY_EntityItem, std::string>> stored_packages(const fs::path& dir) {
    std::vector<std::pair<EKWRELAY_EntityItem, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (auto e = parse_merged_name(name)) found.emplace_back(*e, name);
    }
    return found;
}

// Keeps the newest `keep` stored versions of each component just stored.
int prune_old_versions(EKWRELAY_Context* ctx, const fs::path& dir, const std::vector<EKWRELAY_EntityItem>& stored,
                       int64_t keep) {
    // keepcount 0 keeps every version; SetOption refuses negative values.
    if (keep <= 0) return EKWRELAY_OK;
    auto all = stored_packages(dir);
    std::vector<EKWRELAY_EntityItem> done;
    for (const auto& s : stored) {
        // Each identity is pruned once, even when several of its versions were stored in this run.
        if (std::any_of(done.begin(), done.end(), [&](const auto& d) { return same_identity(d, s); })) continue;
        done.push_back(s);
        std::vector<std::pair<EKWRELAY_EntityItem, std::string>> versions;
        for (const auto& p : all) {
            if (same_identity(p.first, s)) versions.push_back(p);
        }
        // Newest first. With keep 2 and versions {3,1,0}, {3,3,0}, {3,2,0}, the order is 3.0003,
        // 3.0002, 3.0001, and only 3.0001 is removed.
        std::sort(versions.begin(), versions.end(),
                  [](const auto& a, const auto& b) { return version_less(b.first.version, a.first.version); });
        // Everything from index keep onward is removed; only merged files are listed, so legacy
        // copies stay.
        for (size_t i = static_cast<size_t>(keep); i < versions.size(); ++i) {
            const std::wstring name = widen_utf8(versions[i].second);
            // Fired before each removal; returning 0 stops the run before that file is touched.
            if (!ctx->fire(EKWRELAY_EVENT_REMOVEBEGIN, 0, 0, &name)) return EKWRELAY_E_CANCELLED;
            std::error_code ec;
            // A file that is already gone makes remove return false and is reported as a failed
            // removal as well.
            if (!fs::remove(dir / versions[i].second, ec) || ec) {
                if (!ctx->fire(EKWRELAY_EVENT_REMOVEFAILED, 0, 0, &name)) return EKWRELAY_E_CANCELLED;
            }
        }
    }
    return EKWRELAY_OK;
}

// Order: create the packages folder, sweep leftovers, read the index, copy each package, prune,
// sync, and rewrite server.ini. A failure partway leaves the packages copied so far but the old
// index.
int duplicate(EKWRELAY_Context* ctx, const std::vector<Selected>& selection) {
    const fs::path packages = ctx->repository / "packages";
    std::error_code ec;
    fs::create_directories(packages, ec);
    if (ec) return EKWRELAY_E_REPOSITORY;
    // Runs before anything is written, so ".part" files from this run are never swept.
    sweep_leftovers(ctx->repository, packages);
    const fs::path ini_file = ctx->repository / "server.ini";
    ServerIni ini;
    // Existing entries are kept; entries for what is stored now override them.
    ini.read(ini_file);

    uint64_t total = 0, finished = 0;
    // The DOWNLOAD total counts a component once for each selected product that holds it.
    for (const auto& s : selection) total += s.components.size();
    std::vector<EKWRELAY_EntityItem> stored;
    for (const auto& s : selection) {
        for (const auto* c : s.components) {
            const std::string name = merged_name(c->item);
            const std::wstring wide_name = widen_utf8(c->file_name);
            // The merged file is stored first; the legacy copy is then made from it, not from the
            // source.
            if (const int rc = copy_package(ctx, c->package, packages / name, wide_name); rc <= 0) return rc;
            if (const int rc = store_legacy_copy(packages / name, packages / c->file_name); rc <= 0) return rc;
            // Class 2 goes under ENGINE and any other class under PATTERN, as "version,file name",
            // e.g. "3.5000.12,pattern.zip".
            ini.set(c->item.klass == 2 ? "ENGINE" : "PATTERN", component_id(c->item),
                    version_text(c->item.version) + "," + c->file_name);
            stored.push_back(c->item);
            if (!ctx->fire(EKWRELAY_EVENT_DOWNLOAD, total, ++finished, &wide_name)) return EKWRELAY_E_CANCELLED;
        }
        // Each product's entry is set after its components are stored.
        ini.set("All_Product", component_id(s.product->item), version_text(s.product->item.version));
    }
    if (const int rc = prune_old_versions(ctx, packages, stored, ctx->option(EKWRELAY_OPT_KEEPCOUNT)); rc <= 0)
        return rc;
    // The packages the index names are on disk before the index is.
    sync_folder(packages);
    // server.ini is replaced atomically; a failure here leaves the old index.
    if (!write_file_atomically(ini_file, ini.text())) return EKWRELAY_E_REPOSITORY;
    const std::wstring ini_name = L"server.ini";
    // INDEX fires only after the new index is on disk.
    if (!ctx->fire(EKWRELAY_EVENT_INDEX, 0, 0, &ini_name)) return EKWRELAY_E_CANCELLED;
    return EKWRELAY_OK;
}

// Unknown codes give NULL, and the caller then formats the number instead.
const wchar_t* status_text(int status) {
    switch (status) {
        case EKWRELAY_OK: return L"success";
        case EKWRELAY_ALREADY_STARTED: return L"already started";
        // 0 is not in the enum but counts as a failure, so it has its own text.
        case 0: return L"no status";
        case EKWRELAY_E_FAILED: return L"operation failed";
        case EKWRELAY_E_NOT_STARTED: return L"library not started";
        case EKWRELAY_E_INVALID_ARGUMENT: return L"invalid argument";
        case EKWRELAY_E_NO_MEMORY: return L"out of memory";
        case EKWRELAY_E_REPOSITORY: return L"repository unavailable";
        case EKWRELAY_E_BUSY: return L"repository busy";
        case EKWRELAY_E_NO_SOURCE: return L"no download source";
        case EKWRELAY_E_UNSUPPORTED_SOURCE: return L"unsupported download source";
        case EKWRELAY_E_CATALOGUE: return L"source catalogue unreadable";
        case EKWRELAY_E_PRODUCT_NOT_FOUND: return L"product not found";
        case EKWRELAY_E_COMPONENT_NOT_FOUND: return L"component not found";
        case EKWRELAY_E_COPY: return L"package copy failed";
        case EKWRELAY_E_CANCELLED: return L"cancelled";
        case EKWRELAY_E_INVALID_OPTION: return L"invalid option";
        default: return nullptr;
    }
}

// Runs a body and turns anything thrown into a status: no exception may
// leave the C interface.
template <typename F>
int guarded(F&& body) {
    // Every C entry point that allocates runs its work through here.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return EKWRELAY_E_NO_MEMORY;
    } catch (...) {
        return EKWRELAY_E_FAILED;
    }
}

}  // namespace

extern "C" {

int EKWRELAY_Startup(int flags) {
    // Only flags 0 is accepted; each successful call needs a matching Shutdown.
    if (flags != 0) return EKWRELAY_E_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_state_mutex);
    // Both results are above 0, so either counts as success.
    return ++g_start_count == 1 ? EKWRELAY_OK : EKWRELAY_ALREADY_STARTED;
}

int EKWRELAY_Shutdown(void) {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    // Refuses to go below zero.
    if (g_start_count == 0) return EKWRELAY_E_NOT_STARTED;
    // Contexts already created stay usable; their count is not checked here.
    --g_start_count;
    return EKWRELAY_OK;
}

int EKWRELAY_GetVersion(EKWRELAY_LibraryVersion* version) {
    // Writes a fixed version and always succeeds for a non-NULL pointer.
    if (!version) return EKWRELAY_E_INVALID_ARGUMENT;
    *version = {3, 2, 1045, 0};
    return EKWRELAY_OK;
}

int EKWRELAY_GetStatusMessage(int status, wchar_t* buffer, size_t size) {
    // Size 0 cannot even hold the terminating zero.
    if (!buffer || size == 0) return EKWRELAY_E_INVALID_ARGUMENT;
    // Room for the longest known text and for "unknown status -2147483648".
    wchar_t text[64];
    if (const wchar_t* known = status_text(status)) {
        std::swprintf(text, 64, L"%ls", known);
    } else {
        std::swprintf(text, 64, L"unknown status %d", status);
    }
    // Cut to the caller's buffer; swprintf's own truncation is unspecified.
    const size_t n = std::min(std::wcslen(text), size - 1);
    std::wmemcpy(buffer, text, n);
    buffer[n] = 0;
    return EKWRELAY_OK;
}

int EKWRELAY_CreateContext(const wchar_t* repository, EKWRELAY_Context** context) {
    // The out pointer is cleared before any later failure.
    if (!context) return EKWRELAY_E_INVALID_ARGUMENT;
    *context = nullptr;
    // A context needs a running library.
    if (!started()) return EKWRELAY_E_NOT_STARTED;
    // The first opener creates the semaphore with one count; later opens reuse it with whatever
    // count it has then.
    sem_t* sem = sem_open(kSemaphoreName, O_CREAT, 0666, 1);
    if (sem == SEM_FAILED) return EKWRELAY_E_FAILED;
    struct timespec deadline {};
    // sem_timedwait takes an absolute deadline on CLOCK_REALTIME.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kSemaphoreWaitSeconds;
    int waited;
    // Interrupted waits retry with the same deadline, so the total wait stays at
    // kSemaphoreWaitSeconds.
    while ((waited = sem_timedwait(sem, &deadline)) != 0 && errno == EINTR) {
    }
    // A timeout or any other wait error reports the repository as busy and drops the handle
    // without posting.
    if (waited != 0) {
        sem_close(sem);
        return EKWRELAY_E_BUSY;
    }
    // On any failure below, the count taken above is posted back.
    const int rc = guarded([&] {
        const auto path = narrow_utf8(repository);
        if (!path || path->empty()) return static_cast<int>(EKWRELAY_E_INVALID_ARGUMENT);
        std::error_code ec;
        // Creates the repository when it is missing; a path that exists but is no folder fails.
        fs::create_directories(*path, ec);
        if (ec || !fs::is_directory(*path, ec)) return static_cast<int>(EKWRELAY_E_REPOSITORY);
        // Allocated inside guarded, so bad_alloc becomes EKWRELAY_E_NO_MEMORY and the semaphore is
        // released.
        auto* ctx = new EKWRELAY_Context;
        ctx->repository = *path;
        ctx->semaphore = sem;
        *context = ctx;
        return static_cast<int>(EKWRELAY_OK);
    });
    if (rc <= 0) {
        sem_post(sem);
        sem_close(sem);
    }
    return rc;
}

int EKWRELAY_DestroyContext(EKWRELAY_Context* context) {
    if (!context) return EKWRELAY_E_INVALID_ARGUMENT;
    // Gives back the count taken in EKWRELAY_CreateContext, so another context can be created.
    sem_post(context->semaphore);
    sem_close(context->semaphore);
    delete context;
    return EKWRELAY_OK;
}

// Each id is range-checked before it is stored; an unknown id gives EKWRELAY_E_INVALID_OPTION.
int EKWRELAY_SetOption(EKWRELAY_Context* context, int option, int64_t value) {
    if (!context) return EKWRELAY_E_INVALID_ARGUMENT;
    switch (option) {
        case EKWRELAY_OPT_BUILDPATCH:
        case EKWRELAY_OPT_DUPDIGISIGN:
            // Only 0 or 1 for these two options.
            if (value != 0 && value != 1) return EKWRELAY_E_INVALID_ARGUMENT;
            break;
        case EKWRELAY_OPT_MAXBANDWIDTH:
        case EKWRELAY_OPT_MAXMERGE:
        case EKWRELAY_OPT_DIFFCOUNT:
        case EKWRELAY_OPT_KEEPCOUNT:
            // Any value of 0 or more for the counts and the bandwidth.
            if (value < 0) return EKWRELAY_E_INVALID_ARGUMENT;
            break;
        case EKWRELAY_OPT_HTTPSLEVEL:
            // Only 0 to 2.
            if (value < 0 || value > 2) return EKWRELAY_E_INVALID_ARGUMENT;
            break;
        default:
            return EKWRELAY_E_INVALID_OPTION;
    }
    // Inserting into the map may allocate, hence guarded.
    return guarded([&] {
        context->options[option] = value;
        return static_cast<int>(EKWRELAY_OK);
    });
}

int EKWRELAY_SubscribeEvent(EKWRELAY_Context* context, int event, EKWRELAY_EventCallback callback, void* user) {
    // Valid ids run from 0 to EKWRELAY_EVENT_COUNT - 1; a NULL callback unsubscribes.
    if (!context || event < 0 || event >= EKWRELAY_EVENT_COUNT) return EKWRELAY_E_INVALID_ARGUMENT;
    context->callbacks[event] = callback;
    context->users[event] = user;
    return EKWRELAY_OK;
}

int EKWRELAY_GetInformation(EKWRELAY_Context* context, const EKWRELAY_Product* products, size_t product_count,
                            const EKWRELAY_Source* sources, size_t source_count,
                            EKWRELAY_Information** information) {
    // The out pointer is cleared so that it is NULL after every failure.
    if (!context || !information) return EKWRELAY_E_INVALID_ARGUMENT;
    *information = nullptr;
    return guarded([&] {
        // The catalogues live until make_information has copied the selected items out of them.
        std::vector<std::vector<CatProduct>> catalogues;
        std::vector<Selected> selection;
        if (const int rc = select_products(products, product_count, sources, source_count, &catalogues, &selection);
            rc <= 0)
            return rc;
        // With no products this yields an information block holding 0 products.
        return make_information(selection, information);
    });
}

int EKWRELAY_Duplicate(EKWRELAY_Context* context, const EKWRELAY_Product* products, size_t product_count,
                       const EKWRELAY_Source* sources, size_t source_count, EKWRELAY_Information** information) {
    if (!context || !information) return EKWRELAY_E_INVALID_ARGUMENT;
    *information = nullptr;
    return guarded([&] {
        std::vector<std::vector<CatProduct>> catalogues;
        std::vector<Selected> selection;
        if (const int rc = select_products(products, product_count, sources, source_count, &catalogues, &selection);
            rc <= 0)
            return rc;
        // The list of stored products is built only after duplication succeeds.
        if (const int rc = duplicate(context, selection); rc <= 0) return rc;
        return make_information(selection, information);
    });
}

int EKWRELAY_ExportComponent(EKWRELAY_Context* context, const EKWRELAY_EntityItem* component,
                             const wchar_t* destination) {
    if (!context || !component) return EKWRELAY_E_INVALID_ARGUMENT;
    return guarded([&] {
        const auto dest = narrow_utf8(destination);
        // The destination must be a non-empty convertible path.
        if (!dest || dest->empty()) return static_cast<int>(EKWRELAY_E_INVALID_ARGUMENT);
        const fs::path packages = context->repository / "packages";
        const std::pair<EKWRELAY_EntityItem, std::string>* best = nullptr;
        // Only stored merged files are candidates; wildcards and a zero version take part in
        // matching as in entity_matches.
        const auto stored = stored_packages(packages);
        for (const auto& p : stored) {
            if (!entity_matches(*component, p.first)) continue;
            // The highest version among all matches wins; between equal versions the one listed
            // first is kept.
            if (!best || version_less(best->first.version, p.first.version)) best = &p;
        }
        if (!best) return static_cast<int>(EKWRELAY_E_COMPONENT_NOT_FOUND);
        std::error_code ec;
        // The destination folder is created when missing.
        fs::create_directories(*dest, ec);
        if (ec || !fs::is_directory(*dest, ec)) return static_cast<int>(EKWRELAY_E_INVALID_ARGUMENT);
        // Exported under its merged name, replacing any file of that name atomically through
        // ".part".
        return copy_quietly(packages / best->second, fs::path(*dest) / best->second);
    });
}

// Frees the single block from make_information; NULL is accepted, as free() ignores it.
void EKWRELAY_DestroyData(void* data) { std::free(data); }

}  // extern "C"
