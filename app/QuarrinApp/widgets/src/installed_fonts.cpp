#include "quarrin/app/widgets/installed_fonts.hpp"

#include <fontconfig/fontconfig.h>

namespace quarrin::app::installed_fonts {
namespace {

std::string string_of(FcPattern* face, const char* field) {
  FcChar8* value = nullptr;
  if (FcPatternGetString(face, field, 0, &value) != FcResultMatch || !value) return {};
  return reinterpret_cast<const char*>(value);
}

// Every face matching `pattern`, with `fields` read.
template <typename Each>
void list(FcPattern* pattern, FcObjectSet* fields, Each each) {
  if (FcFontSet* set = FcFontList(nullptr, pattern, fields)) {
    for (int i = 0; i < set->nfont; ++i) each(set->fonts[i]);
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(fields);
  FcPatternDestroy(pattern);
}

}  // namespace

std::vector<std::string> families(bool monospace_only) {
  std::vector<std::string> out;
  if (!FcInit()) return out;
  FcPattern* pattern = FcPatternCreate();
  if (monospace_only) FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
  list(pattern, FcObjectSetBuild(FC_FAMILY, FC_COLOR, nullptr), [&](FcPattern* face) {
    // A colour emoji font has one advance for all its glyphs, so fontconfig calls it monospaced;
    // it is no text font for a terminal.
    FcBool colour = FcFalse;
    if (monospace_only && FcPatternGetBool(face, FC_COLOR, 0, &colour) == FcResultMatch && colour) return;
    if (auto family = string_of(face, FC_FAMILY); !family.empty()) out.push_back(std::move(family));
  });
  return out;
}

std::optional<Face> face_with_postscript_name(const std::string& postscript_name) {
  if (postscript_name.empty() || !FcInit()) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postscript_name.c_str()));
  std::optional<Face> found;
  list(pattern, FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_POSTSCRIPT_NAME, nullptr), [&](FcPattern* face) {
    // fontconfig compares names loosely; a PostScript name is matched exactly.
    if (found || string_of(face, FC_POSTSCRIPT_NAME) != postscript_name) return;
    found = Face{string_of(face, FC_FAMILY), string_of(face, FC_STYLE)};
  });
  if (found && found->family.empty()) found.reset();
  return found;
}

}  // namespace quarrin::app::installed_fonts
