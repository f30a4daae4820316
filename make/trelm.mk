# trelm.mk: the rules that keep the headers of a GNU make project up to date
# with trelm.  Installed as share/trelm/trelm.mk; pkg-config says where (an
# include of $(shell ...) alone includes nothing when it finds no trelm.pc):
#
#   TRELM_SOURCES := lib/common/pool.c lib/compress/compress.c
#   include $(or $(shell pkg-config --variable=trelm_mk trelm),$(error no trelm.pc))
#   $(objects): | trelm-headers
#
# Before including it, set
#   TRELM_SOURCES    the sources that hold a section, as this make names them
#                    (relative to its current directory, or absolute);
#   TRELM            the trelm to run (optional): a command on PATH, or a
#                    path; by default the trelm of the install this file
#                    belongs to, or else trelm on PATH;
#   TRELM_STEP       the trelm-step that runs it (optional), the same way;
#   TRELM_STAMP_DIR  a folder of the build's for the stamps and the folders
#                    trelm runs in (optional): by default they lie beside the
#                    sources, which a read-only source tree does not allow.
# It gives
#   TRELM_HEADERS    the headers of those sources;
#   trelm-headers    makes every header, as an editor wants before a build,
#                    and is the order-only prerequisite of everything that
#                    compiles: on a first build there are no dependency files
#                    yet to say who includes what.  ($(objects): |
#                    $(TRELM_HEADERS) works too, but gives make every header
#                    for every object to hold: at 10,000 sources, gigabytes);
#   a stamp rule for each source, <source less its extension>.trelm-stamp
#   beside it (or below TRELM_STAMP_DIR, under the source's absolute name),
#   and a rule for each header;
#   trelm-clean      removes the stamps and the headers; with
#                    TRELM_KEEP_HEADERS set, as for a tarball that ships the
#                    headers, the stamps alone.
# It leaves .DEFAULT_GOAL as it was and does not turn on .SECONDEXPANSION.
# It exports the TRELM and TRELM_STEP it found, so that sub-makes look for
# them no more.
#
# trelm leaves a header alone, date included, when its bytes would not
# change, so the header's date cannot tell make whether trelm has seen the
# latest source.  The stamp does: it is touched after each run of trelm that
# reported nothing, so trelm runs when the source is newer than its stamp,
# or when the header is missing.  The header's empty recipe makes make read
# the header's date again once the stamp is made, so only a header whose
# bytes changed recompiles what includes it (the compiler's -MMD dependency
# files say who does).
#
# Several makes may include this for the same sources and run at once, as
# the sub-makes of lib/, programs/ and tests/ under make -j: trelm runs in
# the stamp's folder, where runs on one source take turns on the lock in
# that folder, and a run that comes second finds the header equal and
# leaves it alone.
ifdef _trelm_mk_included
  $(error trelm.mk is included twice: include it once, after setting TRELM_SOURCES)
endif
_trelm_mk_included := 1
_trelm_default_goal := $(.DEFAULT_GOAL)
_trelm_empty :=
_trelm_space := $(_trelm_empty) $(_trelm_empty)
# A name with its spaces escaped, as include and wildcard read one.
_trelm_escape = $(subst $(_trelm_space),\ ,$1)

# This file's own name, while it is the last makefile read.  MAKEFILE_LIST
# does not escape the spaces of a name, so a name that holds one is the
# shortest run of its last words, of the last eight, that names a file.
_trelm_last_file = $(if $(wildcard $(call _trelm_escape,$1)),$1,$(if $(word 2,$1),$(call \
  _trelm_last_file,$(wordlist 2,$(words $1),$1))))
_trelm_tail = $(if $(word 9,$1),$(wordlist $(words $(wordlist 9,$(words $1),$1)),$(words $1),$1),$1)
_trelm_self := $(lastword $(MAKEFILE_LIST))
ifeq ($(wildcard $(_trelm_self)),)
  _trelm_self := $(call _trelm_last_file,$(call _trelm_tail,$(MAKEFILE_LIST)))
endif
# The bin folder of the install this file belongs to, from its own folder
# (cmake --install writes the path of its layout here).
_trelm_to_bin := ../../bin
# dir would take each word of a name with spaces for a name of its own.
_trelm_dir_of = $(if $(word 2,$1),$(wordlist 1,$(words $(wordlist 2,$(words $1),$1)),$1) )$(dir \
  $(lastword $1))
_trelm_bin := $(call _trelm_dir_of,$(_trelm_self))$(_trelm_to_bin)
_trelm_bin := $(if $(findstring $(_trelm_space),$(_trelm_bin)),$(_trelm_bin),$(abspath \
  $(_trelm_bin)))/

# A program not set is the one of this install, or else the one on PATH:
# never another install's beside this one's rules.  A folder of PATH may
# hold a space.
_trelm_on_path = $(filter-out /$1,$(wildcard $(subst :,/$1 ,$(call _trelm_escape,$(PATH)))/$1))
_trelm_program = $(if $(wildcard $(call _trelm_escape,$(_trelm_bin)$1)),$(_trelm_bin)$1,$(if \
  $(call _trelm_on_path,$1),$1))
ifeq ($(origin TRELM),undefined)
  TRELM := $(or $(call _trelm_program,trelm),trelm)
  export TRELM
endif
ifeq ($(origin TRELM_STEP),undefined)
  TRELM_STEP := $(call _trelm_program,trelm-step)
  ifeq ($(TRELM_STEP),)
    TRELM_STEP := trelm-step
    _trelm_no_step := 1
  else
    export TRELM_STEP
  endif
endif
# A word for the shell, whatever it holds.
_trelm_quote = '$(subst ','\'',$1)'

_trelm_given := $(TRELM_SOURCES)
_trelm_who := trelm.mk
_trelm_file = $1
_trelm_stamp_dir := $(patsubst %/,%,$(TRELM_STAMP_DIR))
ifneq ($(word 2,$(_trelm_stamp_dir)),)
  $(error trelm.mk: the TRELM_STAMP_DIR $(_trelm_stamp_dir) holds a space, which make cannot use \
    in a rule: name it from this make's folder (../build/stamps), where no space is)
endif
_trelm_stamp = $(if $(_trelm_stamp_dir),$(_trelm_stamp_dir)$(call _trelm_word,$(abspath $(basename \
  $1))),$(basename $1)).trelm-stamp

_trelm_no_step_text = trelm.mk: no trelm-step in $(_trelm_bin), where the install of this \
  trelm.mk would have it, nor on PATH: install trelm, or set TRELM_STEP
_trelm_step_missing = $(and $(_trelm_no_step),$(filter trelm-step,$(TRELM_STEP)))
# What a recipe does before it runs trelm-step, its stamp in the folder $1.
_trelm_before_step = $(if $(_trelm_step_missing),echo $(call _trelm_quote,$(_trelm_no_step_text)) \
  >&2; exit 127; )$(if $(_trelm_stamp_dir),mkdir -p $(call _trelm_quote,$1) && )
_trelm_recipe = @echo $(call _trelm_quote,trelm $<); $(call _trelm_before_step,$(@D))$(_trelm_step)

# Where make has grouped targets, one run for each folder of stamps: the
# stamp trelm-step dates is one of the run's own, which each stamp of the
# group then takes the date of (a stamp of the group's may be dated at the
# same time by another make's run, on another set of sources).
ifneq ($(filter grouped-target,$(.FEATURES)),)
_trelm_group_files = $(foreach s,$(_trelm_in.$1),$(call _trelm_quote,$(call _trelm_file,$s)))
_trelm_group_recipe = @echo trelm $(call _trelm_group_files,$1); $(call _trelm_before_step,$1)t=$(call \
  _trelm_quote,$1).trelm-run.$$$$; $(call _trelm_quote,$(TRELM_STEP)) --trelm $(call \
  _trelm_quote,$(TRELM)) --private $(call _trelm_quote,$1) --stamp "$$t" -- $(call \
  _trelm_group_files,$1) && touch -r "$$t" -- $(foreach s,$(_trelm_at.$1),$(call _trelm_quote,$s)); \
  s=$$?; rm -f "$$t"; exit $$s
endif

# ---- The rules trelm.m4 shares, from here to the line that ends them ----
# What comes before sets _trelm_given, the sources as the user names them;
# _trelm_file, the name make gives such a source; _trelm_stamp, its stamp;
# _trelm_recipe, the stamp's recipe; _trelm_who, the name the messages
# begin with; and _trelm_quote.

# In a rule make reads a $ in a name as a variable, a ; as the start of the
# recipe, a % as a pattern, a : as the end of the targets, a # as a comment,
# a = as an assignment, a | as the start of the order-only prerequisites and
# [ ] * ? as a wildcard (a[1]b.c is a1b.c where that exists); a " or a `
# would end or run something in the shell of a rule that names the file
# unquoted, as automake's do.  Each is looked for in the whole list at once.
_trelm_hash := \#
_trelm_refused := $$ ; % : $(_trelm_hash) = | [ ] * ? " `
$(foreach c,$(_trelm_refused),$(if $(findstring $c,$(_trelm_given)),$(foreach \
  s,$(_trelm_given),$(if $(findstring $c,$s),$(error $(_trelm_who): the source name $s \
  holds a $c, which make cannot use in a rule: rename the file)))))

# An absolute name in one word that can name a variable too: where the
# folders above hold a space, a :, a = or a #, each becomes _ and a letter,
# and each _ a double one; any other name stays as it is.
_trelm_word = $(if $(or $(findstring $(_trelm_space),$1),$(findstring :,$1),$(findstring \
  =,$1),$(findstring $(_trelm_hash),$1)),$(subst $(_trelm_space),_s,$(subst :,_c,$(subst \
  =,_e,$(subst $(_trelm_hash),_h,$(subst _,__,$1))))),$1)
_trelm_key = $(call _trelm_word,$(abspath $(call _trelm_header,$1)))

# trelm's rule: the extension of the file name replaced by .HPP, or .HPP
# appended when there is none (tests/header_names.txt of trelm's sources
# holds this to the rule).
_trelm_header = $(basename $(call _trelm_file,$1)).HPP
_trelm_sources := $(sort $(_trelm_given))
_trelm_headers := $(foreach s,$(_trelm_given),$(call _trelm_header,$s))
_trelm_stamps := $(foreach s,$(_trelm_sources),$(call _trelm_stamp,$s))

# Two sources of one header would write it in turn, and share a stamp.  A
# sort tells whether there are any; only then does each header's first
# source go into a variable named by the header, which finds the pair.
_trelm_keys := $(foreach s,$(_trelm_sources),$(call _trelm_key,$s))
ifneq ($(words $(_trelm_keys)),$(words $(sort $(_trelm_keys))))
  $(foreach s,$(_trelm_sources),$(if $(_trelm_of.$(call _trelm_key,$s)),$(error $(_trelm_who): \
    $(_trelm_of.$(call _trelm_key,$s)) and $s would both make the header $(call \
    _trelm_header,$s): rename one of them),$(eval _trelm_of.$(call _trelm_key,$s) := $s)))
endif

# trelm-step runs trelm in the stamp's folder, where its scratch file is
# the lock, fails on any report of trelm (a section never closed, none at
# all), naming the source as this make names it, and touches the stamp only
# after a clean run: the next make runs trelm again.
_trelm_step = $(call _trelm_quote,$(TRELM_STEP)) --trelm $(call _trelm_quote,$(TRELM)) \
  --private $(call _trelm_quote,$(dir $@)) --stamp $(call _trelm_quote,$@) -- $(call _trelm_quote,$<)

ifdef _trelm_group_recipe
# One run of trelm for the sources whose stamps share a folder: a grouped
# target (GNU make 4.3) runs its recipe once for all its targets when any
# is out of date or missing, and every stamp is asked for (by its header,
# by trelm-stamps), so none is left behind.  The run covers every source of
# the group, and trelm leaves a header alone, date included, when its bytes
# would not change, so only what includes a changed header recompiles.
# Each stamp is touched only after trelm has run on its source: another
# make may group another set of that folder's sources.  The rules are read
# in a few $(eval)s of many lines, each line costing much less than an
# $(eval) of its own.
define _trelm_newline


endef
_trelm_lines = $(subst $(_trelm_space),$(_trelm_newline),$(strip $1))
_trelm_folders := $(dir $(_trelm_stamps))
_trelm_sorted_headers := $(foreach s,$(_trelm_sources),$(call _trelm_header,$s))
$(eval $(call _trelm_lines,$(join $(addprefix _trelm_in.,$(addsuffix +=,$(_trelm_folders))), \
  $(_trelm_sources)) $(join $(addprefix _trelm_at.,$(addsuffix +=,$(_trelm_folders))), \
  $(_trelm_stamps)) $(join $(addprefix _trelm_hd.,$(addsuffix +=,$(_trelm_folders))), \
  $(_trelm_sorted_headers))))
# Each stamp has its own source for its prerequisite, and the group rule
# none but trelm-header-missing where a header of the group is missing when
# make starts: make keeps a list of prerequisites for each target of a group.
_trelm_group = $(_trelm_at.$1) &:$(if $(filter-out $(words $(wildcard $(_trelm_hd.$1))),$(words \
  $(_trelm_hd.$1))), trelm-header-missing) ; $$(call _trelm_group_recipe,$1)$(_trelm_newline)
$(eval $(foreach f,$(sort $(_trelm_folders)),$(call _trelm_group,$f)))
$(eval $(call _trelm_lines,$(join $(addsuffix :,$(_trelm_stamps)),$(foreach \
  s,$(_trelm_sources),$(call _trelm_file,$s))) $(join $(addsuffix :,$(_trelm_sorted_headers)),$(addsuffix \
  ;,$(_trelm_stamps)))))
else
# A make without grouped targets runs trelm once for each source.  A header
# that is missing when make starts puts its stamp out of date.
define _trelm_rules
$(call _trelm_stamp,$1): $(call _trelm_file,$1) $(if $(wildcard $(call _trelm_header,$1)),,trelm-header-missing)
	$$(_trelm_recipe)
$(call _trelm_header,$1): $(call _trelm_stamp,$1) ;
endef
$(foreach s,$(_trelm_sources),$(eval $(call _trelm_rules,$s)))
endif

# A dependency file names a header as the compiler found it, which need not
# be the name above: lib//common/pool.HPP (from -Ilib/), or
# lib/compress/../common/pool.HPP (from #include "../common/pool.HPP").  To
# make that is another file, whose date it would read before trelm has run.
# Any .HPP without a rule of its own waits for the stamps instead, through
# one target that names them all, and its date is read again after them.
%.HPP: trelm-stamps ;
trelm-stamps: $(_trelm_stamps)

trelm-headers: $(_trelm_headers)

.PHONY: trelm-headers trelm-stamps trelm-header-missing
# ---- The end of the rules trelm.m4 shares ----

TRELM_HEADERS := $(_trelm_headers)

_trelm_cleaned = $(_trelm_stamps)$(if $(TRELM_KEEP_HEADERS),, $(_trelm_headers))
# A run's own stamp outlives a run that was killed.
trelm-clean:
	rm -f -- $(foreach f,$(_trelm_cleaned),$(call _trelm_quote,$f))$(foreach \
	  f,$(sort $(_trelm_folders)), $(call _trelm_quote,$f).trelm-run.*)

.PHONY: trelm-clean
.DEFAULT_GOAL := $(_trelm_default_goal)
