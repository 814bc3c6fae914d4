/*
 * Gathers audio packets and their sizes in two unnamed files, then assembles the finished file in
 * one forward pass. write() buffers a packet and its size and updates the running totals; finish()
 * turns those totals into the size of every box before it writes any, because a box states its
 * length ahead of its contents and the index holds the offset of the audio behind it. Output
 * buffers the header fields but shares the destination's file position with copyFile(), so it has
 * to be flushed before each copy. finish() comes once, after the last write().
 */
#include "audio/mp4_audio_muxer.h"
#include "common/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace karvona {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Loops because one call may take only part of the data. An interrupted call is repeated with the
// same range, since nothing of it was written.
void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(C_("a step that failed", "write"));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// An unnamed file in `folder`, gone once closed.
int anonymousFile(const std::filesystem::path& folder) {
    // O_TMPFILE depends on the file system, so a failure here is not reported: a named file is
    // tried next, and only its failure throws.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = (folder / ".karvona-m4a-XXXXXX").string();
    // mkostemp() replaces the X's in place, so `pattern` then holds the real name. Unlinking it at
    // once leaves the open descriptor as the only hold on the file.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throwErrno(C_("a step that failed", "create a temporary file"));
    ::unlink(pattern.c_str());
    return fd;
}

// Copies `size` bytes of `from` (from its start) to the end of `to`, in the
// kernel where it can.
void copyFile(int from, int to, std::uint64_t size) {
    // Both ways of reading take this explicit offset, so the position `from` was left at by
    // earlier writes does not matter. A switch from the kernel copy to the buffer also carries on
    // from here without repeating or losing bytes.
    loff_t offset = 0;
    bool kernel = true;
    std::vector<std::uint8_t> buffer;
    while (static_cast<std::uint64_t>(offset) < size) {
        // At most 1 GiB a round, so that the count fits std::size_t even where that has 32 bits.
        const auto left =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), 1 << 30));
        if (kernel) {
            // The null target offset makes the kernel write at the file position of `to` and
            // advance it, as ::write does. Header fields written after the copy therefore land
            // right behind it.
            const ssize_t n = ::copy_file_range(from, &offset, to, nullptr, left, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            // These errors mean that the kernel can't copy between these two files, not that the
            // data is bad. The same round then goes on with the buffer, which is allocated only in
            // this case.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                throwErrno(C_("a step that failed", "copy"));
            kernel = false;
            buffer.resize(kBufferBytes);
        }
        const ssize_t n = ::pread(from, buffer.data(), std::min(left, buffer.size()), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(C_("a step that failed", "read"));
        }
        if (n == 0) break;
        writeAll(to, buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    // Both loops stop at an early end of `from`. A short copy would leave the index pointing past
    // the data, so it counts as an input/output error.
    if (static_cast<std::uint64_t>(offset) != size) throw std::system_error(EIO, std::generic_category(), "copy");
}

}  // namespace

// Big-endian fields into a buffer that goes to the file when full.
class MP4AudioMuxer::Output {
public:
    explicit Output(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }
    // The buffer is emptied before a block that does not fit, which keeps the bytes in order even
    // when a block above 64 KiB bypasses it.
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (buffer_.size() + size > kBufferBytes) flush();
        if (size > kBufferBytes) {
            writeAll(fd_, p, size);
            return;
        }
        buffer_.insert(buffer_.end(), p, p + size);
    }
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        bytes(b, 2);
    }
    void u32(std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        bytes(b, 4);
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    // Exactly four bytes go out, without the terminating null, so shorter names are padded with a
    // space, as in "M4A " and "url ".
    void tag(const char* fourcc) { bytes(fourcc, 4); }
    // `size` counts these eight header bytes too. Only its low 32 bits are written, so finish()
    // checks the index size beforehand and gives large audio data a header of its own.
    void box(std::uint64_t size, const char* type) {
        u32(static_cast<std::uint32_t>(size));
        tag(type);
    }
    // Twelve bytes in all: the version takes the top byte of the last field and the flags the
    // other three. Version 1 with flags 0 gives 0x01000000.
    void fullBox(std::uint64_t size, const char* type, std::uint8_t version, std::uint32_t flags) {
        box(size, type);
        u32((std::uint32_t{version} << 24) | flags);
    }
    void zeros(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) u8(0);
    }
    // There is no flush on destruction, so bytes still held when the Output goes away never reach
    // the file.
    void flush() {
        writeAll(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

namespace {

// One entry of the item list: its four-letter name, the data's type (1 text,
// 0 binary, 13 JPEG, 14 PNG) and its bytes.
struct ListItem {
    std::string name;
    std::uint32_t type;
    std::string payload;
};

// Empty values and keys without an entry in the table are left out. finish() calls this once and
// uses the same list for the sizes and for the writing, so the two agree.
std::vector<ListItem> listItems(const AudioFileMetadata& metadata) {
    // The split literals end the \xA9 escape, which would otherwise take in the hexadecimal
    // letters that follow it, such as the "a" of "alb" or the "d" of "day".
    static const std::pair<const char*, const char*> kNames[] = {
        {"title", "\xA9nam"},
        {"artist",
         "\xA9"
         "ART"},
        {"album",
         "\xA9"
         "alb"},
        {"albumArtist", "aART"},
        {"year",
         "\xA9"
         "day"},
        {"genre",
         "\xA9"
         "gen"},
        {"comment",
         "\xA9"
         "cmt"},
    };
    std::vector<ListItem> items;
    for (const auto& [key, value] : metadata.tags) {
        if (value.empty()) continue;
        if (key == "trackNumber") {
            // "3" or "3/12": the number and the count, 16 bits each.
            unsigned number = 0, count = 0;
            // A missing count stays 0, so "3" is accepted. Text that does not start with a number
            // is skipped, as is a value above 65535, which would not fit its 16 bits.
            if (std::sscanf(value.c_str(), "%u/%u", &number, &count) < 1 || number > 0xFFFF || count > 0xFFFF) continue;
            // "3/12" becomes 00 00 00 03 00 0C 00 00.
            std::string data(8, '\0');
            data[2] = static_cast<char>(number >> 8);
            data[3] = static_cast<char>(number);
            data[4] = static_cast<char>(count >> 8);
            data[5] = static_cast<char>(count);
            items.push_back({"trkn", 0, data});
            continue;
        }
        for (const auto& [tag, name] : kNames)
            if (key == tag) items.push_back({name, 1, value});
    }
    // Any picture type other than PNG is labelled as JPEG.
    if (metadata.picture && !metadata.picture->bytes.empty())
        items.push_back({"covr", metadata.picture->mimeType == "image/png" ? 14u : 13u, metadata.picture->bytes});
    return items;
}

}  // namespace

MP4AudioMuxer::MP4AudioMuxer(const std::filesystem::path& destination, Track track) : track_(std::move(track)) {
    // O_APPEND must stay out of these flags, because copy_file_range() refuses a target opened
    // with it.
    destination_ = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (destination_ < 0) throwErrno(C_("a step that failed", "create"));
    try {
        // The temporary files share the destination's folder, and so normally its file system,
        // where the kernel copy works. A bare file name has an empty parent, which open() would
        // reject.
        const auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
        packets_ = anonymousFile(folder);
        sizes_ = anonymousFile(folder);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the descriptors are closed
        // here. sizes_ is opened last and can't be open at this point.
        if (packets_ >= 0) ::close(packets_);
        ::close(destination_);
        throw;
    }
    packetBuffer_.reserve(kBufferBytes);
    sizeBuffer_.reserve(kBufferBytes);
}

// Closing also frees the disk space of the two unnamed files. Without a finish() the destination
// stays behind empty.
MP4AudioMuxer::~MP4AudioMuxer() {
    for (int fd : {destination_, packets_, sizes_})
        if (fd >= 0) ::close(fd);
}

void MP4AudioMuxer::write(const std::uint8_t* data, std::size_t size, std::uint32_t duration) {
    // With 65000 bytes held, a packet of 600 would pass the limit of 65536, so the 65000 go out
    // first. A packet above the limit is still taken whole and makes the buffer grow.
    if (packetBuffer_.size() + size > kBufferBytes) {
        writeAll(packets_, packetBuffer_.data(), packetBuffer_.size());
        packetBuffer_.clear();
    }
    packetBuffer_.insert(packetBuffer_.end(), data, data + size);
    if (sizeBuffer_.size() + 4 > kBufferBytes) {
        writeAll(sizes_, sizeBuffer_.data(), sizeBuffer_.size());
        sizeBuffer_.clear();
    }
    const auto bytes = static_cast<std::uint32_t>(size);
    // Stored big-endian, exactly as the size table needs it, so that finish() can copy the file
    // unchanged. A packet of 371 bytes adds 00 00 01 73.
    for (int shift : {24, 16, 8, 0}) sizeBuffer_.push_back(static_cast<std::uint8_t>(bytes >> shift));

    // Packets of 1024, 1024, 1024 and 960 samples make two runs, (3, 1024) and (1, 960).
    if (!durations_.empty() && durations_.back().second == duration)
        ++durations_.back().first;
    else
        durations_.emplace_back(1, duration);
    ++packetCount_;
    payloadBytes_ += size;
    totalDuration_ += duration;
    largestPacket_ = std::max(largestPacket_, bytes);
    windowBytes_ += size;
    windowDuration_ += duration;
    // A window closes with the packet that reaches one second: at 48000 Hz and 1024 samples a
    // packet that is the 47th, at 48128 samples. A last window that stays shorter is not compared.
    if (windowDuration_ >= track_.sampleRate) {
        busiestSecondBytes_ = std::max(busiestSecondBytes_, windowBytes_);
        windowBytes_ = 0;
        windowDuration_ = 0;
    }
}

void MP4AudioMuxer::finish() {
    // The tails still in memory must reach their files first, since copyFile() reads only the
    // files.
    writeAll(packets_, packetBuffer_.data(), packetBuffer_.size());
    packetBuffer_.clear();
    writeAll(sizes_, sizeBuffer_.data(), sizeBuffer_.size());
    sizeBuffer_.clear();

    const std::uint64_t n = packetCount_;
    // Limited to what was written, so that the subtraction below can't wrap. With 102400 samples
    // and a priming of 1024, 101376 are shown.
    const std::uint64_t priming = std::min<std::uint64_t>(track_.priming, totalDuration_);
    const std::uint64_t shown = totalDuration_ - priming;  // in the movie's time scale, the sample rate
    // Version 1 boxes have 64-bit times. At 48000 Hz the 32-bit ones last for almost 25 hours.
    const bool longMovie = shown > 0xFFFFFFFFu || totalDuration_ > 0xFFFFFFFFu;
    const std::uint8_t version = longMovie ? 1 : 0;
    // 240000 bytes over 480000 samples at 48000 Hz give 192000 bits a second. Audio without any
    // duration gives 0 instead of a division by zero.
    const std::uint64_t avgBitrate = totalDuration_ ? payloadBytes_ * 8 * track_.sampleRate / totalDuration_ : 0;
    // Audio shorter than a second has no closed window, so the average stands in as the maximum.
    const std::uint64_t maxBitrate = std::max(avgBitrate, busiestSecondBytes_ * 8);

    // Sizes, inside out.
    const std::uint64_t dsi = track_.decoderConfig.size();
    // Each descriptor begins with five bytes, a tag and a four-byte length. A config of 2 bytes
    // gives 25 here, then 39 for esDescriptor, 51 for esds and 87 for mp4a. These sums must match
    // the fields written below byte for byte: a field added there without its size here shifts
    // dataOffset and all that follows.
    const std::uint64_t decoderConfigDescriptor = 5 + 13 + (5 + dsi);
    const std::uint64_t esDescriptor = 5 + 3 + decoderConfigDescriptor + (5 + 1);
    const std::uint64_t esds = 12 + esDescriptor;
    const std::uint64_t mp4a = 36 + esds;
    const std::uint64_t stsd = 16 + mp4a;
    const std::uint64_t stts = 16 + 8 * durations_.size();
    // Without packets the tables stay but have no entries, while the edit list and the roll groups
    // are left out altogether.
    const std::uint64_t stsc = 16 + (n ? 12 : 0);
    const std::uint64_t stsz = 20 + 4 * n;
    const std::uint64_t stco = 16 + (n ? 4 : 0);
    const std::uint64_t sgpd = n ? 26 : 0;
    const std::uint64_t sbgp = n ? 28 : 0;
    const std::uint64_t stbl = 8 + stsd + stts + stsc + stsz + stco + sgpd + sbgp;
    const std::uint64_t minf = 8 + 16 + 36 + stbl;
    const std::uint64_t mdhd = version ? 44 : 32;
    const std::uint64_t hdlr = 45;
    const std::uint64_t mdia = 8 + mdhd + hdlr + minf;
    const std::uint64_t elst = version ? 36 : 28;
    const std::uint64_t edts = n ? 8 + elst : 0;
    const std::uint64_t tkhd = version ? 104 : 92;
    const std::uint64_t trak = 8 + tkhd + edts + mdia;
    const std::uint64_t mvhd = version ? 120 : 108;
    const std::vector<ListItem> items = listItems(track_.metadata);
    std::uint64_t ilst = 8;
    for (const ListItem& item : items) ilst += 8 + 16 + item.payload.size();
    const std::uint64_t metaHandler = 33;
    const std::uint64_t udta = items.empty() ? 0 : 8 + 12 + metaHandler + ilst;
    const std::uint64_t moov = 8 + mvhd + trak + udta;
    const std::uint64_t ftyp = 28;
    const std::uint64_t free = 8;
    const bool largeData = payloadBytes_ + 8 > 0xFFFFFFFFu;
    const std::uint64_t mdatHeader = largeData ? 16 : 8;
    // Only the start of the audio has to fit in 32 bits, as the single chunk begins here. The
    // audio itself may be larger than 4 GiB.
    const std::uint64_t dataOffset = ftyp + moov + free + mdatHeader;
    // Checked before the first byte goes out. Every box inside moov is smaller than moov, so this
    // one test covers all their 32-bit sizes.
    if (moov > 0xFFFFFFFFu || dataOffset > 0xFFFFFFFFu)
        throw std::system_error(EFBIG, std::generic_category(), "index");

    Output out(destination_);
    out.box(ftyp, "ftyp");
    out.tag("M4A ");
    out.u32(0x200);
    out.tag("M4A ");
    out.tag("isom");
    out.tag("iso2");

    // The width follows the version written in the box header, so this is used only in boxes that
    // carry `version`.
    const auto duration = [&](std::uint64_t value) {
        if (version)
            out.u64(value);
        else
            out.u32(static_cast<std::uint32_t>(value));
    };
    const auto matrix = [&] {
        // The identity matrix: 0x00010000 is 1.0 with 16 fraction bits, and 0x40000000 is 1.0 with
        // 30.
        for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) out.u32(v);
    };
    out.box(moov, "moov");
    out.fullBox(mvhd, "mvhd", version, 0);
    duration(0);  // creation time
    duration(0);  // modification time
    out.u32(track_.sampleRate);
    duration(shown);
    out.u32(0x00010000);  // rate 1.0
    out.u16(0x0100);      // volume 1.0
    out.zeros(10);
    matrix();
    out.zeros(24);
    out.u32(2);  // next track ID

    out.box(trak, "trak");
    out.fullBox(tkhd, "tkhd", version, 3);  // enabled, in the movie
    duration(0);
    duration(0);
    out.u32(1);  // track ID
    out.u32(0);
    duration(shown);
    out.zeros(8);
    out.u16(0);       // layer
    out.u16(1);       // alternate group
    out.u16(0x0100);  // volume
    out.u16(0);
    matrix();
    out.u32(0);  // width
    out.u32(0);  // height

    if (n) {
        out.box(edts, "edts");
        out.fullBox(elst, "elst", version, 0);
        out.u32(1);
        // The edit's length is in the movie's time scale and its start in the track's. Both are
        // the sample rate, so neither needs converting.
        duration(shown);
        if (version)
            out.u64(priming);
        else
            out.u32(static_cast<std::uint32_t>(priming));
        out.u32(0x00010000);  // rate 1.0
    }

    out.box(mdia, "mdia");
    out.fullBox(mdhd, "mdhd", version, 0);
    duration(0);
    duration(0);
    out.u32(track_.sampleRate);
    duration(totalDuration_);
    // Three letters of five bits, each counted from 0x60: 21, 14 and 4 make 0x55C4.
    out.u16(0x55C4);  // "und"
    out.u16(0);
    out.fullBox(hdlr, "hdlr", 0, 0);
    out.u32(0);
    out.tag("soun");
    out.zeros(12);
    // Twelve letters and the terminating null.
    out.bytes("SoundHandler", 13);

    out.box(minf, "minf");
    out.fullBox(16, "smhd", 0, 0);
    out.u32(0);
    out.box(36, "dinf");
    out.fullBox(28, "dref", 0, 0);
    out.u32(1);
    out.fullBox(12, "url ", 0, 1);  // the data is in this file

    out.box(stbl, "stbl");
    out.fullBox(stsd, "stsd", 0, 0);
    out.u32(1);
    out.box(mp4a, "mp4a");
    out.zeros(6);
    out.u16(1);  // data reference
    out.zeros(8);
    out.u16(track_.channels);
    out.u16(16);
    out.u32(0);
    // A 16.16 fixed-point number whose whole part ends at 65535. A rate such as 96000 is written
    // as 0 and stands only in the time scales.
    out.u32(track_.sampleRate <= 0xFFFF ? track_.sampleRate << 16 : 0);
    out.fullBox(esds, "esds", 0, 0);
    // `size` includes the five bytes of tag and length, which the length itself leaves out. It is
    // written as seven bits a byte, with the top bit set on all but the last: 39 becomes 80 80 80
    // 22.
    const auto descriptor = [&](std::uint8_t tag, std::uint64_t size) {
        out.u8(tag);
        for (int shift : {21, 14, 7}) out.u8(static_cast<std::uint8_t>(0x80 | ((size - 5) >> shift)));
        out.u8(static_cast<std::uint8_t>((size - 5) & 0x7F));
    };
    descriptor(0x03, esDescriptor);
    out.u16(1);  // ES ID
    out.u8(0);
    descriptor(0x04, decoderConfigDescriptor);
    out.u8(0x40);  // MPEG-4 audio
    out.u8(0x15);  // audio stream
    // A 24-bit field in two parts: 70000 is 0x011170, written as 01 and then 11 70.
    out.u8(static_cast<std::uint8_t>(largestPacket_ >> 16));
    out.u16(static_cast<std::uint16_t>(largestPacket_));
    out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(maxBitrate, 0xFFFFFFFFu)));
    out.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(avgBitrate, 0xFFFFFFFFu)));
    descriptor(0x05, 5 + dsi);
    out.bytes(track_.decoderConfig.data(), track_.decoderConfig.size());
    descriptor(0x06, 6);
    out.u8(0x02);

    out.fullBox(stts, "stts", 0, 0);
    out.u32(static_cast<std::uint32_t>(durations_.size()));
    for (const auto& [count, delta] : durations_) {
        out.u32(count);
        out.u32(delta);
    }
    out.fullBox(stsc, "stsc", 0, 0);
    out.u32(n ? 1 : 0);
    if (n) {
        // One chunk holds every packet.
        out.u32(1);
        out.u32(static_cast<std::uint32_t>(n));
        out.u32(1);
    }
    out.fullBox(stsz, "stsz", 0, 0);
    out.u32(0);
    // The check on moov also bounds 4 * n, so the packet count fits in 32 bits.
    out.u32(static_cast<std::uint32_t>(n));
    // copyFile() writes straight to the descriptor, so the fields still buffered have to go first.
    // The size file holds four bytes for each packet, hence 4 * n.
    out.flush();
    copyFile(sizes_, destination_, 4 * n);
    out.fullBox(stco, "stco", 0, 0);
    out.u32(n ? 1 : 0);
    if (n) out.u32(static_cast<std::uint32_t>(dataOffset));
    if (n) {
        // Every packet needs the one before it decoded first.
        out.fullBox(sgpd, "sgpd", 1, 0);
        out.tag("roll");
        out.u32(2);
        out.u32(1);
        // Minus one as a signed 16-bit number: decoding starts one packet early. The 2 above is
        // the length of this entry in bytes.
        out.u16(0xFFFF);
        out.fullBox(sbgp, "sbgp", 0, 0);
        out.tag("roll");
        out.u32(1);
        out.u32(static_cast<std::uint32_t>(n));
        out.u32(1);
    }

    if (!items.empty()) {
        out.box(udta, "udta");
        // Everything in udta apart from its own eight-byte header.
        out.fullBox(udta - 8, "meta", 0, 0);
        out.fullBox(metaHandler, "hdlr", 0, 0);
        out.u32(0);
        out.tag("mdir");
        out.tag("appl");
        out.zeros(9);  // reserved, and an empty name
        out.box(ilst, "ilst");
        for (const ListItem& item : items) {
            // A title of four bytes makes an item of 28 bytes around a data box of 20, the same
            // sum that ilst was built from.
            out.box(8 + 16 + item.payload.size(), item.name.c_str());
            out.fullBox(16 + item.payload.size(), "data", 0, item.type);
            out.u32(0);  // locale
            out.bytes(item.payload.data(), item.payload.size());
        }
    }

    out.box(free, "free");
    // A size of 1 says that the real size follows the type in 64 bits. The header then takes 16
    // bytes, which mdatHeader has already added to dataOffset.
    if (largeData) {
        out.u32(1);
        out.tag("mdat");
        out.u64(payloadBytes_ + 16);
    } else {
        out.box(payloadBytes_ + 8, "mdat");
    }
    // The audio has to start exactly at dataOffset, so the whole header goes out before the
    // packets are copied.
    out.flush();
    copyFile(packets_, destination_, payloadBytes_);
}

}  // namespace karvona
