# trelm.mk: the rules that keep the headers of a GNU make project up to date
# with trelm.  Installed as share/trelm/trelm.mk; pkg-config says where:
#
#   TRELM_SOURCES := lib/common/pool.c lib/compress/compress.c
#   include $(shell pkg-config --variable=trelm_mk trelm)
#   $(objects): | $(TRELM_HEADERS)
#
# Before including it, set
#   TRELM_SOURCES  the sources that hold a section, as this make names them
#                  (relative to its current directory, or absolute);
#   TRELM          the trelm to run (optional): a command on PATH, or a path;
#                  trelm by default;
#   TRELM_STEP     the trelm-step that runs it (optional), the same way;
#                  trelm-step by default.
# It gives
#   TRELM_HEADERS  the headers of those sources, to be order-only
#                  prerequisites of everything that compiles: on a first
#                  build there are no dependency files yet to say who
#                  includes what;
#   a stamp rule for each source, <source less its extension>.trelm-stamp
#   beside it, and a rule for each header;
#   trelm-clean    removes the headers and the stamps.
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
# the source's folder, where runs on one source take turns on the lock in
# that folder, and a run that comes second finds the header equal and
# leaves it alone.
ifdef _trelm_mk_included
  $(error trelm.mk is included twice: include it once, after setting TRELM_SOURCES)
endif
_trelm_mk_included := 1
_trelm_default_goal := $(.DEFAULT_GOAL)

TRELM ?= trelm
TRELM_STEP ?= trelm-step
# A word for the shell, whatever it holds.
_trelm_quote = '$(subst ','\'',$1)'

# trelm's rule: the extension of the file name replaced by .HPP, or .HPP
# appended when there is none (tests/header_names.txt of trelm's sources
# holds this to the rule).
_trelm_header = $(basename $1).HPP
_trelm_stamp = $(basename $1).trelm-stamp
TRELM_HEADERS := $(foreach s,$(TRELM_SOURCES),$(call _trelm_header,$s))
_trelm_stamps := $(foreach s,$(TRELM_SOURCES),$(call _trelm_stamp,$s))

# trelm-step runs trelm in the source's folder, where its scratch file is
# the lock, fails on any report of trelm (a section never closed, none at
# all), naming the source as this make names it, and touches the stamp only
# after a clean run: the next make runs trelm again.
_trelm_recipe = @echo "trelm $<"; \
  $(call _trelm_quote,$(TRELM_STEP)) --trelm $(call _trelm_quote,$(TRELM)) \
    --private $(call _trelm_quote,$(dir $<)) --stamp $(call _trelm_quote,$@) \
    -- $(call _trelm_quote,$<)

# In a rule make reads a $ in a name as a variable, a ; as the start of the
# recipe and a % as a pattern: such a source stops make.
_trelm_refused = $(firstword $(foreach c,$$ ; %,$(if $(findstring $c,$1),$c)))
$(foreach s,$(TRELM_SOURCES),$(if $(call _trelm_refused,$s),$(error trelm.mk: the source \
  name $s holds a $(call _trelm_refused,$s), which make cannot use in a rule: rename the file)))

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

trelm-clean:
	rm -f $(_trelm_stamps) $(TRELM_HEADERS)

.PHONY: trelm-clean trelm-header-missing
.DEFAULT_GOAL := $(_trelm_default_goal)
