# The page's files, relative to ui/: what the launcher embeds and serves,
# and what its tests expect to find embedded.
set(KIV_UI_FILES
  index.html launcher.js launcher.css
  fonts/cinzel-700.woff2 fonts/source-sans-3-600.woff2
  fonts/OFL-Cinzel.txt fonts/OFL-SourceSans3.txt)
