# Desktop integration and the Debian package. `cmake --install` puts the
# program, its launcher, its file types and its icons where desktops look for
# them; `cpack -G DEB` (scripts/package.sh) wraps the same files into
# vorla_<version>_amd64.deb.
include(GNUInstallDirs)

set(VL_APP_ID com.mirelhub.vorla)
install(TARGETS vorla vorla-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The confined 7z reader: found beside the program's folder as ../libexec/vorla/.
install(TARGETS vorla-7z-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vorla)
install(FILES packaging/vorla-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/vorla-cli.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vorla-cli)
install(FILES packaging/${VL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${VL_APP_ID}.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
install(DIRECTORY icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The file managers' menus, each starting a job window (vorla --extract-here,
# --extract-to, --compress-to). The archive types are the launcher's own,
# less the encrypted files, which are not extracted.
file(READ packaging/${VL_APP_ID}.desktop VL_LAUNCHER)
string(REGEX MATCH "\nMimeType=([^\n]*)" VL_LAUNCHER_MIMES "${VL_LAUNCHER}")
string(REPLACE "application/x-vorla-encrypted;" "" VL_ARCHIVE_MIMES "${CMAKE_MATCH_1}")
set(VL_MENUS_DIR ${CMAKE_CURRENT_BINARY_DIR}/menus)
foreach(menu vorla-extract-here.nemo_action vorla-extract-folder.nemo_action vorla-extract-to.nemo_action vorla-compress.nemo_action
             vorla-compress-ask.nemo_action
             vorla-servicemenu.desktop vorla-compress-servicemenu.desktop
             vorla-caja-extract-here.desktop vorla-caja-extract-folder.desktop vorla-caja-extract-to.desktop
             vorla-caja-compress-to.desktop vorla-caja-compress.desktop vorla-nautilus.py)
  configure_file(packaging/menus/${menu}.in ${VL_MENUS_DIR}/${menu} @ONLY)
endforeach()
install(FILES ${VL_MENUS_DIR}/vorla-extract-here.nemo_action ${VL_MENUS_DIR}/vorla-extract-folder.nemo_action
              ${VL_MENUS_DIR}/vorla-extract-to.nemo_action
              ${VL_MENUS_DIR}/vorla-compress.nemo_action ${VL_MENUS_DIR}/vorla-compress-ask.nemo_action
        DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
install(FILES ${VL_MENUS_DIR}/vorla-caja-extract-here.desktop ${VL_MENUS_DIR}/vorla-caja-extract-folder.desktop
              ${VL_MENUS_DIR}/vorla-caja-extract-to.desktop ${VL_MENUS_DIR}/vorla-caja-compress-to.desktop
              ${VL_MENUS_DIR}/vorla-caja-compress.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/file-manager/actions)
install(FILES ${VL_MENUS_DIR}/vorla-servicemenu.desktop ${VL_MENUS_DIR}/vorla-compress-servicemenu.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus)
install(FILES ${VL_MENUS_DIR}/vorla-nautilus.py DESTINATION ${CMAKE_INSTALL_DATADIR}/nautilus-python/extensions)
install(PROGRAMS packaging/menus/${VL_APP_ID}.tap DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/thunar-archive-plugin)

# A root install straight into the system (no DESTDIR, as a package build
# uses) refreshes the caches, so the file types and icons show at once. The
# package leaves this to dpkg's triggers.
install(CODE "set(vl_tap \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/thunar-archive-plugin/${VL_APP_ID}.tap\")")
install(CODE [[
  if(NOT "$ENV{DESTDIR}" AND NOT CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
      set(share "${CMAKE_INSTALL_PREFIX}/share")
      find_program(update_mime update-mime-database)
      find_program(update_icons gtk-update-icon-cache)
      find_program(update_desktop update-desktop-database)
      if(update_mime)
        execute_process(COMMAND ${update_mime} "${share}/mime")
      endif()
      if(update_icons)
        execute_process(COMMAND ${update_icons} -q -t -f "${share}/icons/hicolor")
      endif()
      if(update_desktop)
        execute_process(COMMAND ${update_desktop} -q "${share}/applications")
      endif()
      # Thunar's archive plugin looks for scripts in its own folder only
      # (/usr/libexec/thunar-archive-plugin), whatever the prefix: without a
      # link there its Extract Here says that no archive manager was found.
      set(tap_dir /usr/libexec/thunar-archive-plugin)
      get_filename_component(tap_name "${vl_tap}" NAME)
      if(IS_DIRECTORY "${tap_dir}" AND NOT vl_tap STREQUAL "${tap_dir}/${tap_name}")
        message(STATUS "Linking: ${tap_dir}/${tap_name} -> ${vl_tap}")
        file(CREATE_LINK "${vl_tap}" "${tap_dir}/${tap_name}" SYMBOLIC)
      endif()
    endif()
  endif()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorla)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vorla developers <dev@vorla.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Archiver and file-encryption tool")
set(CPACK_PACKAGE_DESCRIPTION
    "Packs files and folders into .vl archives (optionally sealed with a password), opens .vl and ZIP archives, and encrypts single files into .vle files. All work stays on this computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# p7zip-full brings the 7-Zip format library the 7z helper loads at run time
# (encrypted 7z, all 7z filters, Deflate64); shlibdeps cannot see a dlopen.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "shared-mime-info, hicolor-icon-theme, desktop-file-utils, p7zip-full")
# gnome-keyring: a Secret Service for the password book (密码本); without one
# the program works the same, only without remembering passwords.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, python3-nautilus, gnome-keyring")
include(CPack)
