#include "media/tables.h"

namespace pixelfund {

const ExtSet PHOTO_EXTS = {"jpg",  "jpeg", "jpe", "jfif", "png",  "gif",
                           "bmp",  "webp", "tif", "tiff", "heic", "heif",
                           "hif",  "avif", "psd", "psb"};

const ExtSet RAW_EXTS = {"cr2", "cr3", "crw", "nef", "nrw", "arw", "sr2",
                         "srf", "raf", "rw2", "rwl", "orf", "pef", "dng",
                         "srw", "x3f", "mrw", "3fr", "iiq", "mos", "erf",
                         "dcr", "mef", "kdc", "fff", "gpr", "raw"};

const std::vector<TypeRow> PHOTO_TYPES = {
    {"JPEG", {"jpg", "jpeg", "jpe", "jfif"}},
    {"PNG", {"png"}},
    {"GIF", {"gif"}},
    {"BMP", {"bmp"}},
    {"WebP", {"webp"}},
    {"TIFF", {"tif", "tiff"}},
    {"HEIC/HEIF (iPhone)", {"heic", "heif", "hif"}},
    {"AVIF", {"avif"}},
    {"PSD (Photoshop)", {"psd", "psb"}},
};

const std::vector<TypeRow> RAW_TYPES = {
    {"Canon (CR3/CR2/CRW)", {"cr3", "cr2", "crw"}},
    {"Nikon (NEF/NRW)", {"nef", "nrw"}},
    {"Sony (ARW)", {"arw", "sr2", "srf"}},
    {"Fujifilm (RAF)", {"raf"}},
    {"Panasonic/Leica (RW2/RWL)", {"rw2", "rwl"}},
    {"Olympus/OM (ORF)", {"orf"}},
    {"Pentax (PEF)", {"pef"}},
    {"Adobe/Smartphone (DNG)", {"dng"}},
    {"Samsung (SRW)", {"srw"}},
    {"Sigma (X3F)", {"x3f"}},
    {"Minolta (MRW)", {"mrw"}},
    {"Hasselblad (3FR)", {"3fr"}},
    {"Phase One/Leaf (IIQ/MOS)", {"iiq", "mos"}},
    {"Weitere RAW", {"fff", "erf", "dcr", "mef", "gpr", "kdc", "raw"}},
};

const std::map<std::string, std::string, std::less<>> STATUS_TEXT = {
    {"ok", "Vollständig"},
    {"partial", "Evtl. unvollständig"},
    {"open", "Ende geschätzt"},
    {"fs_good", "Gut"},
    {"fs_exists", "Vorhanden"},
    {"fs_overwritten", "Überschrieben"},
    {"fs_nometa", "Keine Metadaten"},
    {"fs_empty", "0 KB"},
};

}  // namespace pixelfund
