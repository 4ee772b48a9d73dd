/*
 * Builds a ZIP archive in memory and writes it to a file. For each item, WriteZip appends a local
 * header and the body (stored, or raw-deflated) to the output. It also adds a matching central
 * directory record, pointing back at that header's offset, to a separate buffer. After the last
 * item it appends the central directory and the end record. Every multi-byte field is written
 * little-endian by the Put helpers.
 */
#include "zipwriter.h"

#include <cstdint>
#include <fstream>

#include <zlib.h>

namespace qoatest {

namespace {

void Put16(std::string& out, uint16_t v)
{
    // Low byte first, as ZIP's little-endian fields require.
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string RawDeflate(const std::string& in)
{
    z_stream z{};
    // Window bits of -15 produce raw deflate with no zlib header or checksum, which is the form
    // ZIP method 8 stores.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Sized from deflateBound plus slack so a single Z_FINISH call can emit the whole stream.
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

bool WriteZip(const std::string& path, const std::vector<ZipItem>& items)
{
    std::string out, central;
    for (const ZipItem& item : items) {
        // The CRC covers the uncompressed data for both methods.
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
        const std::string body = item.deflate ? RawDeflate(item.data) : item.data;
        const uint16_t method = item.deflate ? 8 : 0;
        // The position of this local header, which the central record stores so readers can find
        // it.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const bool dir = !item.name.empty() && item.name.back() == '/';

        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, 0);
        Put16(out, method);
        // Time and date are constants, so identical input gives identical archive bytes.
        Put16(out, 0);
        Put16(out, 0x21);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(body.size()));
        Put32(out, static_cast<uint32_t>(item.data.size()));
        Put16(out, static_cast<uint16_t>(item.name.size()));
        Put16(out, 0);
        out += item.name;
        out += body;

        Put32(central, 0x02014b50);
        Put16(central, 0x031e); // made by Unix
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, method);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(body.size()));
        Put32(central, static_cast<uint32_t>(item.data.size()));
        Put16(central, static_cast<uint16_t>(item.name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        // External attributes hold the Unix mode in the high 16 bits: octal 040755 for directories
        // (names ending in '/'), 0100644 for files.
        Put32(central, (dir ? 040755u : 0100644u) << 16);
        Put32(central, offset);
        central += item.name;
    }
    // The central directory begins right after the last local record.
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(items.size()));
    Put16(out, static_cast<uint16_t>(items.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    // False if the file could not be opened or the write failed.
    return static_cast<bool>(f);
}

} // namespace qoatest
