# Where a per-user install puts its files. The one source of these paths:
# scripts/package writes it into the installer, the uninstaller and the
# launcher, and the build turns it into a header the program reads.
# Paths are relative: *_HOME ones under $HOME, *_DATA ones under the data
# home ($XDG_DATA_HOME when it is absolute, else $HOME/.local/share).
TOVRANE_LIB_HOME=.local/lib/tovrane
TOVRANE_LAUNCHER_HOME=.local/bin/tovrane
TOVRANE_DATA_HOME_DEFAULT=.local/share
TOVRANE_ENTRY_DATA=applications/tovrane.desktop
TOVRANE_ICONS_DATA=icons/hicolor
# Inside the lib folder: the link to the version the launcher starts, the
# uninstaller, and the file every version folder carries with its version.
TOVRANE_CURRENT_LINK=current
TOVRANE_UNINSTALLER=uninstall
TOVRANE_VERSION_MARKER=.tovrane-version
