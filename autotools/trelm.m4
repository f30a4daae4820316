# trelm.m4: the autoconf macro of trelm, which keeps a header inside its
# source file.  Installed as share/aclocal/trelm.m4, where aclocal finds it
# (under a prefix of one's own, through ACLOCAL_PATH=<prefix>/share/aclocal);
# aclocal copies it into the project's aclocal.m4, so a tarball carries it and
# builds where trelm is not installed.
#
# TRELM_INIT
# ----------
# Finds trelm-step and trelm: TRELM_STEP and TRELM when set, or else those
# that trelm.pc names (through pkg-config), or else those on PATH.  Where
# there are none, the build goes on as long as each header holds its
# source's section, and stops with a sentence that names the source when one
# does not.  It substitutes TRELM, TRELM_STEP, TRELM_HPP (the headers of the
# sources listed in TRELM_SECTIONS, beside them in the source tree) and
# TRELM_RULES (the make rules, for GNU make).  In each Makefile.am:
#
#   TRELM_SECTIONS = greeting/greeting.c report/report.c
#   BUILT_SOURCES = $(TRELM_HPP)
#   EXTRA_DIST = $(TRELM_HPP)
#   @TRELM_RULES@
#
# TRELM_SECTIONS names the sources as _SOURCES does, from the folder of the
# Makefile.am.  The stamps, and the folders trelm runs in, go to .trelm in the
# build tree, so a read-only source tree builds (make distcheck) while its
# headers are current.  make clean removes them and keeps the headers, which
# the tarball ships; make maintainer-clean removes the headers too.
#
# serial 1

m4_pattern_allow([^TRELM_(STEP|HPP|RULES|SECTIONS)$])

AC_DEFUN([TRELM_INIT],
[AC_REQUIRE([AC_PROG_MKDIR_P])dnl
AC_REQUIRE([AC_PROG_AWK])dnl
AC_ARG_VAR([TRELM], [the trelm that trelm-step runs])dnl
AC_ARG_VAR([TRELM_STEP], [the trelm-step that runs trelm for the build])dnl
dnl As pkg.m4 has them, so that configure's reruns find trelm.pc again.
AC_ARG_VAR([PKG_CONFIG], [path to pkg-config utility])dnl
AC_ARG_VAR([PKG_CONFIG_PATH], [directories to add to pkg-config's search path])dnl
AC_ARG_VAR([PKG_CONFIG_LIBDIR], [path overriding pkg-config's built-in search path])dnl
AC_MSG_CHECKING([for trelm.pc])
trelm_pc_step=`${PKG_CONFIG-pkg-config} --variable=trelm_step trelm 2>/dev/null`
trelm_pc_trelm=`${PKG_CONFIG-pkg-config} --variable=trelm trelm 2>/dev/null`
AS_IF([test -n "$trelm_pc_step"],
  [AC_MSG_RESULT([yes])
   AS_IF([test -z "$TRELM_STEP" && test -x "$trelm_pc_step"], [TRELM_STEP=$trelm_pc_step])
   AS_IF([test -z "$TRELM" && test -x "$trelm_pc_trelm"], [TRELM=$trelm_pc_trelm])],
  [AC_MSG_RESULT([no])])
AC_PATH_PROG([TRELM_STEP], [trelm-step])
dnl trelm-step looks for trelm on PATH; the packages put trelm beside it.
trelm_step_dir=`AS_DIRNAME(["${TRELM_STEP:-.}"])`
AC_PATH_PROG([TRELM], [trelm], [], [$trelm_step_dir$PATH_SEPARATOR$PATH])
AS_IF([test -z "$TRELM_STEP" || test -z "$TRELM"],
  [AC_MSG_WARN([without trelm and trelm-step, the headers shipped with the sources are used as long as they hold their sections, and a build that needs trelm stops: install trelm (or name it in TRELM and TRELM_STEP) and run configure again])
   TRELM_STEP=])
dnl trelm's rule: the extension of the file name replaced by .HPP, or .HPP
dnl appended when there is none.  A name that make cannot use in a rule stops
dnl make here, where automake's all: $(BUILT_SOURCES) first reads it: make
dnl reads a $ in it as a variable, a ; as the start of the recipe, a % as a
dnl pattern, a : as the end of the targets, a # as a comment and a = as an
dnl assignment.
AC_SUBST([TRELM_HPP],
  ['$(foreach s,$(TRELM_SECTIONS),$(foreach c,$$ ; % : # =,$(if $(findstring $c,$s),$(error trelm.m4: the source name $s holds a $c, which make cannot use in a rule: rename the file)))$(srcdir)/$(basename $s).HPP)'])
cat >conftest.trelm <<\_TRELM_EOF
m4_defn([_TRELM_RULES])
_TRELM_EOF
TRELM_RULES=`cat conftest.trelm`
rm -f conftest.trelm
AC_SUBST([TRELM_RULES])
m4_ifdef([AM_SUBST_NOTMAKE], [AM_SUBST_NOTMAKE([TRELM_RULES])])dnl
])

# _TRELM_RULES
# ------------
# The make rules of TRELM_RULES, as make reads them.
m4_define([_TRELM_RULES],
[# trelm's rules, from trelm.m4 (GNU make): the header of each source of
# TRELM_SECTIONS beside it, and a stamp below .trelm in the build tree,
# touched after each run of trelm that reported nothing.  trelm runs in the
# stamp's folder, as its scratch file goes there.  The header's empty recipe
# makes make read its date again after the stamp, so only a header whose
# bytes changed recompiles what includes it.

# TRELM_HPP stops make at a name it cannot use, before any rule below.
_trelm_headers := $(TRELM_HPP)
# A .. of the name becomes .._, which keeps the stamp below .trelm.
_trelm_stamp = .trelm/$(subst ..,.._,$(basename $1)).trelm-stamp
_trelm_stamps = $(foreach s,$(TRELM_SECTIONS),$(call _trelm_stamp,$s))

# What make says of a run: the source, in automake's short form under make V=0.
_trelm_say = $(_trelm_say_$(V))
_trelm_say_ = $(_trelm_say_$(A@&t@M_DEFAULT_VERBOSITY))
_trelm_say_0 = echo "  TRELM   " $<
_trelm_say_1 = echo "trelm $<"

# Without trelm, a header that holds the lines strictly between the first
# line holding $HPP:Start and the next one holding $HPP:End is current.
_trelm_section = $(AWK) 'f && index($$(0), "$$HPP:End") { exit } f { print } \
  !f && index($$(0), "$$HPP:Start") { f = 1 }'
_trelm_run = $(MKDIR_P) $(@D) && \
  if test -n "$(TRELM_STEP)"; then \
    "$(TRELM_STEP)" --trelm "$(TRELM)" --private $(@D) --stamp $(@) -- $<; \
  elif test -f $(basename $<).HPP && $(_trelm_section) $< | cmp -s - $(basename $<).HPP; then \
    touch $(@); \
  else \
    echo "$<: trelm is needed to make $(basename $<).HPP from the section of this file, and \
configure found none: install trelm, and run configure again" >&2; \
    exit 1; \
  fi

# A header that is missing when make starts puts its stamp out of date.
define _trelm_rules
$(call _trelm_stamp,$1): $(srcdir)/$1 $(if $(wildcard $(srcdir)/$(basename $1).HPP),,trelm-header-missing)
	@$$(_trelm_say); $$(_trelm_run)
$(srcdir)/$(basename $1).HPP: $(call _trelm_stamp,$1) ;
endef
$(foreach s,$(TRELM_SECTIONS),$(eval $(call _trelm_rules,$s)))

# A dependency file names a header as the compiler found it, which need not
# be the name above (report/../greeting/greeting.HPP): any .HPP without a
# rule of its own waits for the stamps, and its date is read again after them.
%.HPP: $(_trelm_stamps) ;

trelm-headers: $(_trelm_headers)

trelm-clean:
	-rm -rf .trelm

clean-am: trelm-clean

.PHONY: trelm-headers trelm-clean trelm-header-missing])
