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
# serial 3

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
dnl A TRELM_STEP given brings the trelm beside it, or on PATH: trelm.pc's
dnl pair is taken only where neither program is given.
AS_IF([test -n "$trelm_pc_step"],
  [AC_MSG_RESULT([yes])
   AS_IF([test -z "$TRELM_STEP" && test -x "$trelm_pc_step"],
     [TRELM_STEP=$trelm_pc_step
      AS_IF([test -z "$TRELM" && test -x "$trelm_pc_trelm"], [TRELM=$trelm_pc_trelm])])],
  [AC_MSG_RESULT([no])])
AC_PATH_PROG([TRELM_STEP], [trelm-step])
dnl trelm-step looks for trelm on PATH; the packages put trelm beside it.
trelm_step_dir=`AS_DIRNAME(["${TRELM_STEP:-.}"])`
AC_PATH_PROG([TRELM], [trelm], [], [$trelm_step_dir$PATH_SEPARATOR$PATH])
AS_IF([test -z "$TRELM_STEP" || test -z "$TRELM"],
  [AC_MSG_WARN([without trelm and trelm-step, the headers shipped with the sources are used as long as they hold their sections, and a build that needs trelm stops: install trelm (or name it in TRELM and TRELM_STEP) and run configure again])
   TRELM_STEP=])
dnl The headers, from the rules below: automake's all: $(BUILT_SOURCES)
dnl comes before them and finds none, and the rules add the headers there.
AC_SUBST([TRELM_HPP], ['$(_trelm_headers)'])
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
# The make rules of TRELM_RULES, as make reads them.  Their middle part is
# trelm.mk's own, which the build of trelm puts in place of the line that
# names it.
m4_define([_TRELM_RULES],
[# trelm's rules, from trelm.m4 (GNU make): the header of each source of
# TRELM_SECTIONS beside it, and a stamp below .trelm in the build tree,
# touched after each run of trelm that reported nothing.  trelm runs in the
# stamp's folder, as its scratch file goes there.  The header's empty recipe
# makes make read its date again after the stamp, so only a header whose
# bytes changed recompiles what includes it.
_trelm_given := $(TRELM_SECTIONS)
_trelm_empty :=
_trelm_space := $(_trelm_empty) $(_trelm_empty)
_trelm_who := trelm.m4
_trelm_file = $(srcdir)/$1
# A .. of the name becomes .._, which keeps the stamp below .trelm.
_trelm_stamp = .trelm/$(subst ..,.._,$(basename $1)).trelm-stamp
# A word for the shell, whatever it holds.
_trelm_quote = '$(subst ','\'',$1)'

# What make says of a run: the source, in automake's short form under make V=0.
_trelm_say = $(_trelm_say_$(V))
_trelm_say_ = $(_trelm_say_$(A@&t@M_DEFAULT_VERBOSITY))
_trelm_say_0 = echo '  TRELM   ' $(call _trelm_quote,$<)
_trelm_say_1 = echo $(call _trelm_quote,trelm $<)

# Without trelm, a header is current when it holds what trelm would write:
# the lines strictly between the first line holding $HPP:Start and the next
# one holding $HPP:End, a line read in pieces of 511 bytes as trelm reads
# it, a marker counting only inside one piece; a section never closed, or
# none, is no section.
_trelm_section = LC_ALL=C $(AWK) '{ n = length($$0) + 1; l = $$0 "\n"; \
  for (i = 1; i <= n; i += 511) { p = substr(l, i, 511); \
    if (f && index(p, "$$HPP:End")) { e = 1; exit } if (f) printf "%s", p; \
    else if (index(p, "$$HPP:Start")) f = 1 } } END { exit !e }'
_trelm_cmp = $(_trelm_section) <$(call _trelm_quote,$<) >$(call _trelm_quote,$@.section) && \
  cmp -s $(call _trelm_quote,$@.section) $(call _trelm_quote,$(basename $<).HPP)
_trelm_no_trelm_text = $<: trelm is needed to make $(basename $<).HPP from the section of \
  this file, and configure found none: install trelm, and run configure again
_trelm_recipe = @$(_trelm_say); $(MKDIR_P) $(call _trelm_quote,$(@D)) && \
  if test -n $(call _trelm_quote,$(TRELM_STEP)); then \
    $(_trelm_step); \
  elif $(_trelm_cmp); then \
    rm -f $(call _trelm_quote,$@.section) && touch $(call _trelm_quote,$@); \
  else \
    rm -f $(call _trelm_quote,$@.section); \
    echo $(call _trelm_quote,$(_trelm_no_trelm_text)) >&2; \
    exit 1; \
  fi

# Where make has grouped targets, one run for each folder of stamps, as
# trelm.mk has it; without trelm, each header of the group is judged, and
# its stamp touched, on its own.
ifneq ($(filter grouped-target,$(.FEATURES)),)
_trelm_group_say = $(_trelm_group_say_$(V))
_trelm_group_say_ = $(_trelm_group_say_$(A@&t@M_DEFAULT_VERBOSITY))
_trelm_group_say_0 = echo '  TRELM   ' $(foreach s,$1,$(call _trelm_quote,$s))
_trelm_group_say_1 = echo $(call _trelm_quote,trelm $1)
_trelm_group_files = $(patsubst ./%,%,$(foreach s,$(_trelm_in.$1),$(call _trelm_file,$s)))
_trelm_pairs = $(join $(call _trelm_group_files,$1),$(addprefix |,$(_trelm_at.$1)))
_trelm_judge = $(foreach p,$(_trelm_pairs),$(call _trelm_judge_one,$(firstword $(subst |, ,$p)),$(lastword \
  $(subst |, ,$p))))
_trelm_no_trelm_of = $1: trelm is needed to make $(basename $1).HPP from the section of this \
  file, and configure found none: install trelm, and run configure again
_trelm_judge_one = if $(_trelm_section) <$(call _trelm_quote,$1) >$(call _trelm_quote,$2.section) && \
    cmp -s $(call _trelm_quote,$2.section) $(call _trelm_quote,$(basename $1).HPP); then \
    rm -f $(call _trelm_quote,$2.section) && touch $(call _trelm_quote,$2) || s=1; \
  else \
    rm -f $(call _trelm_quote,$2.section); \
    echo $(call _trelm_quote,$(call _trelm_no_trelm_of,$1)) >&2; s=1; \
  fi;
_trelm_group_recipe = @$(call _trelm_group_say,$(call _trelm_group_files,$1)); \
  $(MKDIR_P) $(call _trelm_quote,$1) && \
  if test -n $(call _trelm_quote,$(TRELM_STEP)); then \
    t=$(call _trelm_quote,$1).trelm-run.$$$$; \
    $(call _trelm_quote,$(TRELM_STEP)) --trelm $(call _trelm_quote,$(TRELM)) --private $(call \
      _trelm_quote,$1) --stamp "$$t" -- $(foreach s,$(call _trelm_group_files,$1),$(call \
      _trelm_quote,$s)) && touch -r "$$t" -- $(foreach s,$(_trelm_at.$1),$(call _trelm_quote,$s)); \
    s=$$?; rm -f "$$t"; exit $$s; \
  else \
    s=0; $(_trelm_judge) exit $$s; \
  fi
endif

@TRELM_SHARED_RULES@

# automake's targets that make BUILT_SOURCES first read it before these
# rules, while TRELM_HPP named no header yet.
ifneq ($(filter $(_trelm_headers),$(BUILT_SOURCES)),)
all check install install-exec distdir: $(_trelm_headers)
endif

trelm-clean:
	-rm -rf .trelm

clean-am: trelm-clean

.PHONY: trelm-clean])
