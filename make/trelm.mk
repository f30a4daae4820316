# trelm.mk: the rules that keep the headers of a GNU make project up to date
# with trelm.  Installed as share/trelm/trelm.mk; pkg-config says where (an
# include of $(shell ...) alone includes nothing when it finds no trelm.pc):
#
#   TRELM_SOURCES := lib/common/pool.c lib/compress/compress.c
#   include $(or $(shell pkg-config --variable=trelm_mk trelm),$(error no trelm.pc))
#   $(objects): | $(TRELM_HEADERS)
#
# Before including it, set
#   TRELM_SOURCES    the sources that hold a section, as this make names them
#                    (relative to its current directory, or absolute);
#   TRELM            the trelm to run (optional): a command on PATH, or a
#                    path; by default trelm on PATH, or else the trelm of the
#                    install this file belongs to;
#   TRELM_STEP       the trelm-step that runs it (optional), the same way;
#   TRELM_STAMP_DIR  a folder of the build's for the stamps and the folders
#                    trelm runs in (optional): by default they lie beside the
#                    sources, which a read-only source tree does not allow.
# It gives
#   TRELM_HEADERS    the headers of those sources, to be order-only
#                    prerequisites of everything that compiles: on a first
#                    build there are no dependency files yet to say who
#                    includes what;
#   a stamp rule for each source, <source less its extension>.trelm-stamp
#   beside it (or below TRELM_STAMP_DIR, under the source's absolute name),
#   and a rule for each header;
#   trelm-headers    makes every header, as an editor wants before a build;
#   trelm-clean      removes the stamps and the headers; with
#                    TRELM_KEEP_HEADERS set, as for a tarball that ships the
#                    headers, the stamps alone.
# It leaves .DEFAULT_GOAL as it was and does not turn on .SECONDEXPANSION.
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

# This file's own folder, while it is the last makefile read.
_trelm_here := $(dir $(lastword $(MAKEFILE_LIST)))
# The bin folder of the install this file belongs to, from its own folder
# (cmake --install writes the path of its layout here).
_trelm_to_bin := ../../bin
_trelm_bin := $(abspath $(_trelm_here)$(_trelm_to_bin))/

# A program not set is the one on PATH, or else the one of this install.
_trelm_on_path = $(firstword $(wildcard $(addsuffix /$1,$(subst :, ,$(PATH)))))
_trelm_program = $(if $(call _trelm_on_path,$1),$1,$(if $(wildcard $(_trelm_bin)$1),$(_trelm_bin)$1))
ifeq ($(origin TRELM),undefined)
  TRELM := $(or $(call _trelm_program,trelm),trelm)
endif
ifeq ($(origin TRELM_STEP),undefined)
  TRELM_STEP := $(call _trelm_program,trelm-step)
  ifeq ($(TRELM_STEP),)
    TRELM_STEP := trelm-step
    _trelm_no_step := 1
  endif
endif
# A word for the shell, whatever it holds.
_trelm_quote = '$(subst ','\'',$1)'

# trelm's rule: the extension of the file name replaced by .HPP, or .HPP
# appended when there is none (tests/header_names.txt of trelm's sources
# holds this to the rule).
_trelm_header = $(basename $1).HPP
_trelm_stamp_dir := $(patsubst %/,%,$(TRELM_STAMP_DIR))
_trelm_stamp = $(if $(_trelm_stamp_dir),$(_trelm_stamp_dir)$(abspath $(basename $1)),$(basename $1)).trelm-stamp
TRELM_HEADERS := $(foreach s,$(TRELM_SOURCES),$(call _trelm_header,$s))
_trelm_stamps := $(foreach s,$(TRELM_SOURCES),$(call _trelm_stamp,$s))

# trelm-step runs trelm in the stamp's folder, where its scratch file is
# the lock, fails on any report of trelm (a section never closed, none at
# all), naming the source as this make names it, and touches the stamp only
# after a clean run: the next make runs trelm again.
_trelm_no_step_text = trelm.mk: no trelm-step on PATH, nor in $(_trelm_bin), where the \
  install of this trelm.mk would have it: install trelm, or set TRELM_STEP
_trelm_step_missing = $(and $(_trelm_no_step),$(filter trelm-step,$(TRELM_STEP)))
_trelm_recipe = @echo "trelm $<"; \
  $(if $(_trelm_step_missing),echo $(call _trelm_quote,$(_trelm_no_step_text)) >&2; exit 127; )$(if \
  $(_trelm_stamp_dir),mkdir -p $(call _trelm_quote,$(@D)) && )$(call _trelm_quote,$(TRELM_STEP)) \
    --trelm $(call _trelm_quote,$(TRELM)) --private $(call _trelm_quote,$(dir $@)) \
    --stamp $(call _trelm_quote,$@) -- $(call _trelm_quote,$<)

# In a rule make reads a $ in a name as a variable, a ; as the start of the
# recipe, a % as a pattern, a : as the end of the targets, a # as a comment
# and a = as an assignment: such a source stops make.
_trelm_hash := \#
_trelm_refused = $(firstword $(foreach c,$$ ; % : $(_trelm_hash) =,$(if $(findstring $c,$1),$c)))
$(foreach s,$(TRELM_SOURCES),$(if $(call _trelm_refused,$s),$(error trelm.mk: the source \
  name $s holds a $(call _trelm_refused,$s), which make cannot use in a rule: rename the file)))

# Two sources of one header would write it in turn, and share a stamp.
_trelm_source_of = $(firstword $(foreach s,$(TRELM_SOURCES),$(if $(filter $1,$(abspath \
  $(call _trelm_header,$s))),$s)))
$(foreach s,$(TRELM_SOURCES),$(if $(filter-out $s,$(call _trelm_source_of,$(abspath \
  $(call _trelm_header,$s)))),$(error trelm.mk: $(call _trelm_source_of,$(abspath $(call \
  _trelm_header,$s))) and $s would both make the header $(call _trelm_header,$s): rename one \
  of them)))

# A header that is missing when make starts puts its stamp out of date.
define _trelm_rules
$(call _trelm_stamp,$1): $1 $(if $(wildcard $(call _trelm_header,$1)),,trelm-header-missing)
	$$(_trelm_recipe)
$(call _trelm_header,$1): $(call _trelm_stamp,$1) ;
endef
$(foreach s,$(TRELM_SOURCES),$(eval $(call _trelm_rules,$s)))

# A dependency file names a header as the compiler found it, which need not
# be the name above: lib//common/pool.HPP (from -Ilib/), or
# lib/compress/../common/pool.HPP (from #include "../common/pool.HPP").  To
# make that is another file, whose date it would read before trelm has run.
# Any .HPP without a rule of its own waits for the stamps instead, and its
# date is read again after them.
%.HPP: $(_trelm_stamps) ;

trelm-headers: $(TRELM_HEADERS)

trelm-clean:
	rm -f $(_trelm_stamps)$(if $(TRELM_KEEP_HEADERS),, $(TRELM_HEADERS))

.PHONY: trelm-headers trelm-clean trelm-header-missing
.DEFAULT_GOAL := $(_trelm_default_goal)
