/*
 * Holds the built-in terminal themes as a constant table and serves them as TerminalTheme objects.
 * The first call to built_in_themes converts the rows through build, and the resulting vector
 * stays unchanged for the rest of the run. default_theme refers to its first element, and theme
 * finds elements through an index of pointers into it. The two quarrin_* functions hold copies of
 * their own. Row order and row ids are therefore part of the behaviour, not just presentation.
 */
#include "quarrin/app/records/terminal_theme_catalog.hpp"

#include <stdexcept>

namespace quarrin::app::theme_catalog {

namespace {

// Plain pointers to string literals let the whole table be constexpr; build makes the owning
// strings. Rows are filled by position, and since the scalar fields share one type, swapping two
// of them here or in a row still compiles and just puts the wrong text in a field.
struct Row {
  // Must be unique in the table, or the first call to theme throws. Lookups match it exactly, and
  // quarrin_midnight depends on one row keeping the id "quarrin-midnight".
  const char* id;
  const char* name;
  // A label for grouping, not a measure of brightness: "quarrin-porcelain" has the near-white
  // background #F5F8F8 and yet stands under "Quarrin", not "Light". TerminalTheme::is_light judges
  // by the background colour instead.
  const char* category;
  // This and the colours below reach the theme exactly as typed, since build does not parse them.
  // Keep to '#' and six hex digits, the form normalized_hex produces; in a luminance calculation,
  // text that cannot be read counts as black.
  const char* background;
  const char* foreground;
  // The rows give no colour for text under the cursor. TerminalTheme::resolved_cursor_text_hex
  // tries the row's background there, and uses a fixed dark or light text if the contrast with
  // this colour is too low.
  const char* cursor;
  // Selected text is handled in a similar way: the row's foreground is tried on this colour first.
  // A selection colour close to the foreground therefore makes the theme fall back to fixed text.
  const char* selection;
  // Colour n has its bright form at n + 8: in "quarrin-deep-sea" red is entry 1, "#EF4444", and
  // bright red is entry 9, "#F87171". A row needs all 16. A seventeenth does not compile, but a
  // shorter list does and leaves null pointers, from which build must not make strings.
  const char* ansi[16];
};

// id, name, category, background, foreground, cursor, selection, ANSI 0-7 then their bright forms.
constexpr Row kRows[] = {
    {"quarrin-deep-sea",
     "Quarrin Deep Sea",
     "Quarrin",
     "#0E2D3B",
     "#F2FAF9",
     "#2ED3C4",
     "#1E5166",
     {"#0A212B", "#EF4444", "#26B8AB", "#F59E0B", "#38BDF8", "#C084FC", "#26B8AB", "#DCEAE7", "#4A6D7C", "#F87171",
      "#2ED3C4", "#FBBF24", "#7DD3FC", "#D8B4FE", "#5EEAD4", "#FFFFFF"}},
    {"quarrin-midnight",
     "Quarrin Midnight",
     "Quarrin",
     "#081B24",
     "#E6F2F5",
     "#2ED3C4",
     "#173A4A",
     {"#06131A", "#F87171", "#34D399", "#FBBF24", "#38BDF8", "#C084FC", "#2DD4BF", "#CBD5E1", "#476675", "#FCA5A5",
      "#6EE7B7", "#FDE047", "#7DD3FC", "#D8B4FE", "#5EEAD4", "#F8FAFC"}},
    {"quarrin-porcelain",
     "Quarrin Porcelain",
     "Quarrin",
     "#F5F8F8",
     "#123747",
     "#1F9D92",
     "#CDEBE8",
     {"#123747", "#DC2626", "#0F766E", "#B45309", "#0284C7", "#7C3AED", "#0E7490", "#D9E4E6", "#4B6B78", "#EF4444",
      "#14B8A6", "#D97706", "#0EA5E9", "#8B5CF6", "#06B6D4", "#FFFFFF"}},
    {"meridian-dark",
     "Meridian Dark",
     "Classic",
     "#141729",
     "#E6ECF5",
     "#00CC74",
     "#2A3459",
     {"#1E2238", "#FF5C57", "#00CC74", "#F3C623", "#57C7FF", "#FF6AC1", "#5AF78E", "#D5DFEE", "#5D678A", "#FF7B72",
      "#3BE098", "#FFD866", "#79D4FF", "#FF92D0", "#7CF9A8", "#FFFFFF"}},
    {"meridian-light",
     "Meridian Light",
     "Light",
     "#F8FAFC",
     "#141729",
     "#00A85E",
     "#D6E4FA",
     {"#141729", "#D93025", "#00874C", "#B47400", "#1A73E8", "#A142F4", "#00838F", "#CBD5E1", "#5F6B85", "#EA4335",
      "#00A85E", "#D99100", "#4285F4", "#B366F9", "#00ACC1", "#FFFFFF"}},
    {"flexoki-dark",
     "Flexoki Dark",
     "Minimal",
     "#100F0F",
     "#CECDC3",
     "#CECDC3",
     "#282726",
     {"#100F0F", "#AF3029", "#66800B", "#AD8301", "#205EA6", "#A02F6F", "#24837B", "#CECDC3", "#575653", "#D14D41",
      "#879A39", "#D0A215", "#4385BE", "#CE5D97", "#3AA99F", "#FFFCF0"}},
    {"flexoki-light",
     "Flexoki Light",
     "Light",
     "#FFFCF0",
     "#100F0F",
     "#100F0F",
     "#E6E4D9",
     {"#100F0F", "#AF3029", "#66800B", "#AD8301", "#205EA6", "#A02F6F", "#24837B", "#B7B5AC", "#6F6E69", "#D14D41",
      "#879A39", "#D0A215", "#4385BE", "#CE5D97", "#3AA99F", "#FFFCF0"}},
    {"kanagawa-wave",
     "Kanagawa Wave",
     "Warm",
     "#1F1F28",
     "#DCD7BA",
     "#C8C093",
     "#2D4F67",
     {"#090618", "#C34043", "#76946A", "#C0A36E", "#7E9CD8", "#957FB8", "#6A9589", "#C8C093", "#727169", "#E82424",
      "#98BB6C", "#E6C384", "#7FB4CA", "#938AA9", "#7AA89F", "#DCD7BA"}},
    {"kanagawa-dragon",
     "Kanagawa Dragon",
     "Warm",
     "#181616",
     "#C5C9C5",
     "#C8C093",
     "#2D4F67",
     {"#0D0C0C", "#C4746E", "#8A9A7B", "#C4B28A", "#8BA4B0", "#A292A3", "#8EA4A2", "#C8C093", "#A6A69C", "#E46876",
      "#87A987", "#E6C384", "#7FB4CA", "#938AA9", "#7AA89F", "#C5C9C5"}},
    {"kanagawa-lotus",
     "Kanagawa Lotus",
     "Light",
     "#F2ECBC",
     "#545464",
     "#43436C",
     "#C7D7E0",
     {"#1F1F28", "#C84053", "#6F894E", "#77713F", "#4D699B", "#B35B79", "#597B75", "#545464", "#8A8980", "#D7474B",
      "#6E915F", "#836F4A", "#6693BF", "#624C83", "#5E857A", "#43436C"}},
    {"hacker-blue",
     "Hacker Blue",
     "Hacker",
     "#040B16",
     "#7DD3FC",
     "#38BDF8",
     "#0F2A4A",
     {"#071529", "#3B82F6", "#06B6D4", "#38BDF8", "#0EA5E9", "#6366F1", "#22D3EE", "#BAE6FD", "#1E3A5F", "#60A5FA",
      "#22D3EE", "#7DD3FC", "#38BDF8", "#818CF8", "#67E8F9", "#F0F9FF"}},
    {"hacker-green",
     "Hacker Green",
     "Hacker",
     "#041108",
     "#4ADE80",
     "#22C55E",
     "#0D381B",
     {"#071D0E", "#16A34A", "#22C55E", "#84CC16", "#10B981", "#14B8A6", "#34D399", "#BBF7D0", "#166534", "#4ADE80",
      "#86EFAC", "#A3E635", "#34D399", "#2DD4BF", "#6EE7B7", "#ECFDF5"}},
    {"hacker-red",
     "Hacker Red",
     "Hacker",
     "#160508",
     "#FDA4AF",
     "#EF4444",
     "#45111B",
     {"#26090F", "#DC2626", "#E11D48", "#F97316", "#F43F5E", "#DB2777", "#FB7185", "#FECDD3", "#7F1D1D", "#EF4444",
      "#FB7185", "#FB923C", "#FDA4AF", "#F472B6", "#FECDD3", "#FFF1F2"}},
    {"dracula",
     "Dracula",
     "Classic",
     "#282A36",
     "#F8F8F2",
     "#F8F8F2",
     "#44475A",
     {"#21222C", "#FF5555", "#50FA7B", "#F1FA8C", "#BD93F9", "#FF79C6", "#8BE9FD", "#F8F8F2", "#6272A4", "#FF6E6E",
      "#69FF94", "#FFFFA5", "#D6ACFF", "#FF92DF", "#A4FFFF", "#FFFFFF"}},
    {"tokyo-night",
     "Tokyo Night",
     "Classic",
     "#1A1B26",
     "#C0CAF5",
     "#C0CAF5",
     "#33467C",
     {"#15161E", "#F7768E", "#9ECE6A", "#E0AF68", "#7AA2F7", "#BB9AF7", "#7DCFFF", "#A9B1D6", "#414868", "#F7768E",
      "#9ECE6A", "#E0AF68", "#7AA2F7", "#BB9AF7", "#7DCFFF", "#C0CAF5"}},
    {"tokyo-night-storm",
     "Tokyo Night Storm",
     "Classic",
     "#24283B",
     "#C0CAF5",
     "#C0CAF5",
     "#364A82",
     {"#1D202F", "#F7768E", "#9ECE6A", "#E0AF68", "#7AA2F7", "#BB9AF7", "#7DCFFF", "#A9B1D6", "#414868", "#F7768E",
      "#9ECE6A", "#E0AF68", "#7AA2F7", "#BB9AF7", "#7DCFFF", "#C0CAF5"}},
    {"tokyo-night-day",
     "Tokyo Night Day",
     "Light",
     "#E1E2E7",
     "#3760BF",
     "#3760BF",
     "#B7C1E3",
     {"#B4B5B9", "#F52A65", "#587539", "#8C6C3E", "#2E7DE9", "#9854F1", "#007197", "#6172B0", "#A1A6C5", "#F52A65",
      "#587539", "#8C6C3E", "#2E7DE9", "#9854F1", "#007197", "#3760BF"}},
    {"catppuccin-mocha",
     "Catppuccin Mocha",
     "Minimal",
     "#1E1E2E",
     "#CDD6F4",
     "#F5E0DC",
     "#585B70",
     {"#45475A", "#F38BA8", "#A6E3A1", "#F9E2AF", "#89B4FA", "#F5C2E7", "#94E2D5", "#BAC2DE", "#585B70", "#F38BA8",
      "#A6E3A1", "#F9E2AF", "#89B4FA", "#F5C2E7", "#94E2D5", "#A6ADC8"}},
    {"catppuccin-latte",
     "Catppuccin Latte",
     "Light",
     "#EFF1F5",
     "#4C4F69",
     "#DC8A78",
     "#ACB0BE",
     {"#5C5F77", "#D20F39", "#40A02B", "#DF8E1D", "#1E66F5", "#EA76CB", "#179299", "#ACB0BE", "#6C6F85", "#D20F39",
      "#40A02B", "#DF8E1D", "#1E66F5", "#EA76CB", "#179299", "#BCC0CC"}},
    {"nord",
     "Nord",
     "Minimal",
     "#2E3440",
     "#D8DEE9",
     "#D8DEE9",
     "#434C5E",
     {"#3B4252", "#BF616A", "#A3BE8C", "#EBCB8B", "#81A1C1", "#B48EAD", "#88C0D0", "#E5E9F0", "#4C566A", "#BF616A",
      "#A3BE8C", "#EBCB8B", "#81A1C1", "#B48EAD", "#8FBCBB", "#ECEFF4"}},
    {"one-dark",
     "One Dark",
     "Classic",
     "#282C34",
     "#ABB2BF",
     "#528BFF",
     "#3E4451",
     {"#282C34", "#E06C75", "#98C379", "#E5C07B", "#61AFEF", "#C678DD", "#56B6C2", "#ABB2BF", "#5C6370", "#E06C75",
      "#98C379", "#E5C07B", "#61AFEF", "#C678DD", "#56B6C2", "#FFFFFF"}},
    {"one-light",
     "One Light",
     "Light",
     "#FAFAFA",
     "#383A42",
     "#526FFF",
     "#E5E5E6",
     {"#383A42", "#E45649", "#50A14F", "#C18401", "#4078F2", "#A626A4", "#0184BC", "#A0A1A7", "#696C77", "#E45649",
      "#50A14F", "#C18401", "#4078F2", "#A626A4", "#0184BC", "#FAFAFA"}},
    {"gruvbox-dark",
     "Gruvbox Dark",
     "Warm",
     "#282828",
     "#EBDBB2",
     "#EBDBB2",
     "#504945",
     {"#282828", "#CC241D", "#98971A", "#D79921", "#458588", "#B16286", "#689D6A", "#A89984", "#928374", "#FB4934",
      "#B8BB26", "#FABD2F", "#83A598", "#D3869B", "#8EC07C", "#EBDBB2"}},
    {"gruvbox-light",
     "Gruvbox Light",
     "Light",
     "#FBF1C7",
     "#3C3836",
     "#3C3836",
     "#D5C4A1",
     {"#FBF1C7", "#CC241D", "#98971A", "#D79921", "#458588", "#B16286", "#689D6A", "#7C6F64", "#928374", "#9D0006",
      "#79740E", "#B57614", "#076678", "#8F3F71", "#427B58", "#3C3836"}},
    {"solarized-dark",
     "Solarized Dark",
     "Classic",
     "#002B36",
     "#839496",
     "#93A1A1",
     "#073642",
     {"#073642", "#DC322F", "#859900", "#B58900", "#268BD2", "#D33682", "#2AA198", "#EEE8D5", "#002B36", "#CB4B16",
      "#586E75", "#657B83", "#839496", "#6C71C4", "#93A1A1", "#FDF6E3"}},
    {"solarized-light",
     "Solarized Light",
     "Light",
     "#FDF6E3",
     "#586E75",
     "#586E75",
     "#EEE8D5",
     {"#073642", "#DC322F", "#859900", "#B58900", "#268BD2", "#D33682", "#2AA198", "#EEE8D5", "#002B36", "#CB4B16",
      "#586E75", "#657B83", "#839496", "#6C71C4", "#93A1A1", "#FDF6E3"}},
    {"monokai-pro",
     "Monokai Pro",
     "Warm",
     "#2D2A2E",
     "#FCFCFA",
     "#FCFCFA",
     "#5B595C",
     {"#403E41", "#FF6188", "#A9DC76", "#FFD866", "#FC9867", "#AB9DF2", "#78DCE8", "#FCFCFA", "#727072", "#FF6188",
      "#A9DC76", "#FFD866", "#FC9867", "#AB9DF2", "#78DCE8", "#FCFCFA"}},
    {"github-dark",
     "GitHub Dark",
     "Classic",
     "#0D1117",
     "#E6EDF3",
     "#58A6FF",
     "#264F78",
     {"#484F58", "#FF7B72", "#3FB950", "#D29922", "#58A6FF", "#BC8CFF", "#39C5CF", "#B1BAC4", "#6E7681", "#FFA198",
      "#56D364", "#E3B341", "#79C0FF", "#D2A8FF", "#56D4DD", "#F0F6FC"}},
    {"github-light",
     "GitHub Light",
     "Light",
     "#FFFFFF",
     "#1F2328",
     "#0969DA",
     "#DDF4FF",
     {"#24292F", "#CF222E", "#116329", "#4D2D00", "#0969DA", "#8250DF", "#1B7C83", "#6E7781", "#57606A", "#A40E26",
      "#1A7F37", "#633C01", "#218BFF", "#A475F9", "#3192AA", "#8C959F"}},
    {"rose-pine",
     "Rosé Pine",
     "Warm",
     "#191724",
     "#E0DEF4",
     "#EBBCBA",
     "#2A283E",
     {"#26233A", "#EB6F92", "#31748F", "#F6C177", "#9CCFD8", "#C4A7E7", "#EBBCBA", "#E0DEF4", "#6E6A86", "#EB6F92",
      "#31748F", "#F6C177", "#9CCFD8", "#C4A7E7", "#EBBCBA", "#E0DEF4"}},
    {"ayu-dark",
     "Ayu Dark",
     "Minimal",
     "#0B0E14",
     "#BFBDB6",
     "#E6B450",
     "#253340",
     {"#11151C", "#EA6C73", "#7FD962", "#F9AF4F", "#53BDFA", "#CDA1FA", "#90E1C6", "#C7C7C7", "#686868", "#F07178",
      "#AAD94C", "#FFB454", "#59C2FF", "#D2A6FF", "#95E6CB", "#FFFFFF"}},
    {"ayu-light",
     "Ayu Light",
     "Light",
     "#F8F9FA",
     "#5C6166",
     "#FFAA33",
     "#D1E4F4",
     {"#000000", "#E65050", "#86B300", "#F2AE49", "#399EE6", "#A37ACC", "#4CBF99", "#C7C7C7", "#686868", "#F07171",
      "#86B300", "#FA8D3E", "#55B4D4", "#A37ACC", "#4CBF99", "#FFFFFF"}},
    {"night-owl",
     "Night Owl",
     "Classic",
     "#011627",
     "#D6DEEB",
     "#80A4C2",
     "#1D3B53",
     {"#011627", "#EF5350", "#22DA6E", "#ADDB67", "#82AAFF", "#C792EA", "#21C7A8", "#FFFFFF", "#575656", "#EF5350",
      "#22DA6E", "#FFEB95", "#82AAFF", "#C792EA", "#7FDBCA", "#FFFFFF"}},
    {"cobalt2",
     "Cobalt2",
     "Classic",
     "#193549",
     "#FFFFFF",
     "#FFC600",
     "#0D3A58",
     {"#000000", "#FF0000", "#38DE21", "#FFE50A", "#1460D2", "#FF005D", "#00BBBB", "#BBBBBB", "#555555", "#F40E17",
      "#3BD01D", "#EDC809", "#5555FF", "#FF55FF", "#6AE3FA", "#FFFFFF"}},
};

// Converts the rows in table order, which default_theme relies on. Fields without a column, such
// as the font and the optional text colours, keep what a default-constructed TerminalTheme holds.
std::vector<TerminalTheme> build() {
  std::vector<TerminalTheme> out;
  // The number of rows is known, so the vector allocates once and no theme is moved again while it
  // grows.
  out.reserve(std::size(kRows));
  for (const Row& row : kRows) {
    TerminalTheme t;
    t.id = row.id;
    t.name = row.name;
    t.background_hex = row.background;
    t.foreground_hex = row.foreground;
    t.cursor_hex = row.cursor;
    t.selection_hex = row.selection;
    // Copies all 16 pointers into strings, so the palette keeps the ANSI order of the row.
    t.ansi_palette_hex.assign(std::begin(row.ansi), std::end(row.ansi));
    // Set by hand because it has no column; a decoded record that lacks "isBuiltIn" gets false
    // instead.
    t.is_built_in = true;
    t.category = row.category;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// The vector is built on the first call, and the language guarantees that concurrent first calls
// build it only once. It is const and never resized afterwards, so references and pointers to its
// elements stay good until static objects are destroyed at exit. Being local to the function, it
// is also ready for other static initialisers that call in early.
const std::vector<TerminalTheme>& built_in_themes() {
  static const std::vector<TerminalTheme> themes = build();
  return themes;
}

// The default is whichever row stands first, now "quarrin-deep-sea". Putting another row on top
// changes the default, quarrin_brand and the fallback of quarrin_midnight together. The table must
// not be empty, since front on an empty vector is undefined.
const TerminalTheme& default_theme() {
  static const TerminalTheme& first = built_in_themes().front();
  return first;
}

// Maps each id to the address of its element, without copying the themes. The vector passed in
// must outlive the index and must not be resized or reassigned meanwhile, so a temporary will not
// do. An empty vector gives an empty index.
std::map<std::string, const TerminalTheme*, std::less<>> index_by_id(const std::vector<TerminalTheme>& themes) {
  // std::less<> lets find take a string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, const TerminalTheme*, std::less<>> index;
  for (const auto& t : themes) {
    // emplace does not overwrite: for an id already present, second is false and the earlier entry
    // stays. Two rows called "nord" would thus throw here rather than leave one theme that cannot
    // be reached.
    if (!index.emplace(t.id, &t).second) throw std::logic_error("duplicate terminal theme id \"" + t.id + "\"");
  }
  return index;
}

// Returns null for an unknown id, so callers have to check. The match is exact and respects case:
// "nord" is found, "Nord" is not. The pointer refers to the shared vector and must not be deleted.
const TerminalTheme* theme(std::string_view id) {
  // Built once, on the first lookup. If index_by_id throws, the static stays uninitialised, so the
  // next call tries again and throws again for the same table.
  static const auto index = index_by_id(built_in_themes());
  const auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// Returns a copy of the default theme, not the element in the vector. Its address therefore
// differs from that of default_theme(), so compare the two by id rather than by pointer.
const TerminalTheme& quarrin_brand() {
  static const TerminalTheme brand = default_theme();
  return brand;
}

// Always gives a usable theme, unlike theme, which may return null. The lookup runs once, on the
// first call, and its outcome is kept.
const TerminalTheme& quarrin_midnight() {
  static const TerminalTheme midnight = [] {
    const TerminalTheme* t = theme("quarrin-midnight");
    // If the row is renamed or removed, the default theme stands in and nothing reports it. The
    // lambda returns by value, so midnight owns its copy in either case.
    return t ? *t : default_theme();
  }();
  return midnight;
}

}  // namespace quarrin::app::theme_catalog
