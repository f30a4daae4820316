"""trelm_header: the header that trelm writes from a source's section.

    load("@trelm//bazel:trelm_header.bzl", "trelm_header")

    trelm_header(name = "greeting_hpp", src = "greeting.cpp")   # declares greeting.HPP
    cc_library(name = "greeting", srcs = ["greeting.cpp"], hdrs = [":greeting_hpp"])

The header goes in a cc_library's hdrs: srcs take no file ending in .HPP,
and cc_binary and cc_test have no hdrs, so they get it through a
cc_library in their deps.

The header is the source's name with the extension of its file name
replaced by .HPP (or .HPP appended), at the source's path inside its package,
in this package's output folder.  One action makes it: trelm-step copies
the source into a folder of its own, runs trelm there and keeps the header
alone; a report of trelm (a section never closed, no section at all) fails
the action, naming the source, with a line source:line: for an editor.
"""

def _header_path(path):
    """trelm's rule: the extension of the file name replaced by .HPP, or .HPP appended."""
    dot = path.rfind(".")
    if dot > path.rfind("/"):
        path = path[:dot]
    return path + ".HPP"

def _path_in_package(file):
    """The file's path inside the package of the target that holds it."""
    path = file.short_path
    if file.owner.workspace_name:
        path = path[len("../" + file.owner.workspace_name + "/"):]
    if file.owner.package:
        path = path[len(file.owner.package + "/"):]
    return path

def _trelm_header_impl(ctx):
    src = ctx.file.src
    header = ctx.actions.declare_file(_header_path(_path_in_package(src)))
    trelm = ctx.attr.trelm[DefaultInfo].files_to_run
    # A path with a folder in it: trelm-step looks a bare name up on PATH.
    trelm_path = trelm.executable.path
    if "/" not in trelm_path:
        trelm_path = "./" + trelm_path
    args = ctx.actions.args()
    args.add("--trelm", trelm_path)
    args.add("--output", header)
    args.add("--")
    args.add(src)
    ctx.actions.run(
        executable = ctx.attr._step[DefaultInfo].files_to_run,
        tools = [trelm],
        arguments = [args],
        inputs = [src],
        outputs = [header],
        # Nothing of the machine that runs it: the same key everywhere.
        env = {},
        use_default_shell_env = False,
        mnemonic = "TrelmHeader",
        progress_message = "trelm: %s from %s" % (header.short_path, src.short_path),
    )
    return [DefaultInfo(files = depset([header]))]

_trelm_header = rule(
    implementation = _trelm_header_impl,
    attrs = {
        "src": attr.label(
            allow_single_file = True,
            mandatory = True,
            doc = "The source that holds the section.",
        ),
        "trelm": attr.label(
            default = Label("//:trelm"),
            allow_single_file = True,
            executable = True,
            cfg = "exec",
            doc = "The trelm program: by default built from source for the machine " +
                  "that runs the action; a prebuilt one may be given instead, and its " +
                  "bytes are then part of the action's key.",
        ),
        "_step": attr.label(
            default = Label("//:trelm-step"),
            executable = True,
            cfg = "exec",
        ),
    },
    doc = "The header that trelm writes from the section of src.",
)

def _in_this_package(src):
    """The path inside this package that the label string src names, or None."""
    if src.startswith("@"):
        return None
    if src.startswith("//"):
        package, _, name = src[2:].partition(":")
        return name if name and package == native.package_name() else None
    return src[1:] if src.startswith(":") else src

def _is_label_path(path):
    """Whether Bazel takes path for a target name: no empty, "." or ".."
    part.  Bazel says why it refuses any other name, and glob does not."""
    return all([part not in ("", ".", "..") for part in path.split("/")])

def trelm_header(name, src, trelm = None, **kwargs):
    """Declares the header of src, the source that holds its section.

    Args:
      name: the target's name.
      src: the source, a file of this package or a label.
      trelm: a prebuilt trelm to run instead of the one built from source.
      **kwargs: what every rule takes: visibility, tags, testonly, ...

    A header of the same name in the source tree, beside the source, stops
    the build as the package loads: an unsandboxed build (--spawn_strategy=
    local) would include that file in place of the one declared here, and
    Bazel's include check does not see it when the package is an include
    folder (includes = ["."]).  Two targets of a package whose sources have
    one header name (a.c and a.cpp) fail the analysis, as Bazel names both
    targets and both progress messages in its report of conflicting actions.
    """
    folder = native.package_name() + "/" if native.package_name() else ""
    path = _in_this_package(src) if type(src) == "string" else None
    if path and _is_label_path(path) and native.glob([_header_path(path)], allow_empty = True):
        fail(("%s%s is in the source tree, where an #include would find it before the " +
              "header that %s makes from %s%s; remove it") %
             (folder, _header_path(path), name, folder, path))
    _trelm_header(name = name, src = src, trelm = trelm, **kwargs)
