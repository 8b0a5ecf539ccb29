/*
 * Packs files into one cabinet file on disk using libgcab. All members go into a single folder,
 * and each member carries its name, source path and time. The cabinet is then streamed into the
 * file at the target path. GRef releases each GObject when it leaves scope, including when Fail
 * throws. Fail frees the GError and turns its text into a std::runtime_error.
 */
#include "tools/kelvora-mksite/CabWriter.h"

#include <gio/gio.h>
#include <libgcab.h>
#include <stdexcept>

namespace {

// Owns one GObject reference.
template <typename T>
struct GRef {
    T* p = nullptr;
    explicit GRef(T* q = nullptr) : p(q) {}
    ~GRef() {
        if (p)
            g_object_unref(p);
    }
    // Copying is refused so that one reference is never released twice.
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
};

[[noreturn]] void Fail(const std::string& what, GError* err) {
    std::string msg = what + (err ? std::string(": ") + err->message : std::string());
    if (err)
        g_error_free(err);
    throw std::runtime_error(msg);
}

}  // namespace

void WriteCabinet(const std::string& cabPath, const std::vector<CabMember>& members, bool compress) {
    // More would be written with a count that wrapped: clients would unpack
    // a few and report the rest as in place.
    if (members.size() > kMaxCabinetMembers)
        throw std::runtime_error("cannot write " + cabPath + ": " + std::to_string(members.size()) +
                                 " members, more than a cabinet holds");
    GError* err = nullptr;
    GRef<GCabCabinet> cab(gcab_cabinet_new());
    // One folder holds every member, so the compression choice applies to the whole cabinet.
    GRef<GCabFolder> folder(gcab_folder_new(compress ? GCAB_COMPRESSION_MSZIP : GCAB_COMPRESSION_NONE));
    for (const auto& m : members) {
        GRef<GFile> src(g_file_new_for_path(m.SourcePath.c_str()));
        GRef<GCabFile> file(gcab_file_new_with_file(m.Name.c_str(), src.p));
        if (!gcab_folder_add_file(folder.p, file.p, FALSE, nullptr, &err))
            Fail("cannot add " + m.SourcePath + " to " + cabPath, err);
        // GLib returns null for a time it cannot represent, and the date is then not set.
        GDateTime* dt = g_date_time_new_from_unix_utc(m.UnixTime);
        if (dt) {
            gcab_file_set_date_time(file.p, dt);
            g_date_time_unref(dt);
        }
    }
    if (!gcab_cabinet_add_folder(cab.p, folder.p, &err))
        Fail("cannot make " + cabPath, err);

    GRef<GFile> out(g_file_new_for_path(cabPath.c_str()));
    // Any existing file at the path is replaced rather than refused, and no backup is kept.
    GRef<GFileOutputStream> stream(g_file_replace(out.p, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &err));
    if (!stream.p)
        Fail("cannot create " + cabPath, err);
    if (!gcab_cabinet_write_simple(cab.p, G_OUTPUT_STREAM(stream.p), nullptr, nullptr, nullptr, &err)) {
        // The error from closing is not collected, so the write error is the one reported.
        g_output_stream_close(G_OUTPUT_STREAM(stream.p), nullptr, nullptr);
        Fail("cannot write " + cabPath, err);
    }
    // Closing can itself fail while flushing, so its result is checked too.
    if (!g_output_stream_close(G_OUTPUT_STREAM(stream.p), nullptr, &err))
        Fail("cannot write " + cabPath, err);
}
