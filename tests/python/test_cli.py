"""plintrove-tracking run as a user runs it, in a subprocess, on a store the tracker wrote:
each subcommand's JSON, CSV and table output against the library's own answers, the
one-line errors, read-only opening, export, prune and doctor."""

import csv
import dataclasses
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest

import tracked_store
from plintrove import analysis, export
from plintrove import search_tracking as st
from plintrove._output import csv_cell
from plintrove.reason_descriptions import describe_reason


def cli(*args, check=True):
    result = subprocess.run([sys.executable, "-m", "plintrove", *map(str, args)],
                            capture_output=True, text=True, timeout=120)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def cli_on_terminal(*args):
    """The command with its standard error on a terminal, where a user watches it: returns
    its standard output and the text the terminal was sent, control sequences removed."""
    import pty

    main, terminal = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "plintrove", *map(str, args)],
                               stdout=subprocess.PIPE, stderr=terminal,
                               env={**os.environ, "COLUMNS": "160"})
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the command closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    stdout = process.stdout.read().decode()
    assert process.wait(timeout=120) == 0, shown
    return stdout, re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode(errors="replace"))


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    path = tmp_path_factory.mktemp("store")
    tracked_store.build(str(path))
    return str(path)


@pytest.fixture
def store(built, tmp_path):
    """A private copy for tests that change the store."""
    copy = tmp_path / "copy"
    shutil.copytree(built, copy)
    return str(copy)


@pytest.fixture(scope="module")
def tracker(built):
    with st.SearchTracker(built, read_only=True) as t:
        yield t


def asdicts(records):
    return [dataclasses.asdict(r) for r in records]


def described(t):
    return [{**dataclasses.asdict(r),
             "description": describe_reason(r.rejection_reason, kind="rejection_reason")["rendered"]}
            for r in t.get_rejection_summary()]


# Each subcommand with the library's answer for the same question, as JSON values.
ANSWERS = {
    "functions": (["--type", "signal"], lambda t: asdicts(t.get_function_stats(eval_type="signal"))),
    "features": (["--era", 2], lambda t: asdicts(t.get_feature_stats(era_id=2))),
    "cooc": (["--passed-only"], lambda t: asdicts(t.get_function_cooccurrence(passed_only=True))),
    "rejections": ([], described),
    "history": (["--limit", 7, "--offset", 3, "--universe", "US_TOP_500"],
                lambda t: asdicts(t.get_evaluation_history(limit=7, offset=3,
                                                           named_universe="US_TOP_500"))),
    "submissions": (["--era", 2], lambda t: {
        "counts": dataclasses.asdict(t.get_submission_counts(era_id=2)),
        "retries": dataclasses.asdict(t.get_retry_counts(era_id=2)),
        "statuses": [{"eval_type": "signal", "status": s, "submissions": n, "paid_usdc": paid}
                     for s, n, paid in [("pending", 1, 0.0), ("signal_is_rejected", 1, 0.0),
                                        ("paid", 2, 19.75)]],
        "pending": asdicts(t.get_pending_submissions())}),
    "ledger": (["--type", "signal", "--observations", 1260, "--method", "bhy"], lambda t: {
        "ledger": asdicts(t.get_trial_ledger(eval_type="signal")),
        "candidates": asdicts(t.get_multiple_testing_summary(
            eval_type="signal", observations=1260, method="bhy"))}),
}


@pytest.mark.parametrize("command", list(ANSWERS))
def test_json_and_csv_carry_the_librarys_answers(built, tracker, command):
    extra, answer = ANSWERS[command]
    expected = answer(tracker)
    assert expected, "the store should give every command something to show"
    assert json.loads(cli(command, built, *extra, "-f", "json").stdout) == expected

    text = cli(command, built, *extra, "-f", "csv").stdout
    sections = expected if isinstance(expected, dict) else {None: expected}
    blocks = text.split("\n\n") if isinstance(expected, dict) else [text]
    for (name, rows), block in zip(sections.items(), blocks, strict=True):
        lines = block.strip("\n").split("\n")
        if name is not None:
            assert lines.pop(0) == f"# {name}"
        rows = [rows] if isinstance(rows, dict) else rows
        parsed = list(csv.reader(lines))
        assert parsed[0] == list(rows[0])
        assert parsed[1:] == [[str(csv_cell(v)) for v in row.values()] for row in rows]


def test_table_output_shows_every_row(built, tracker):
    shown = cli("functions", built).stdout
    for s in tracker.get_function_stats():
        assert f"{s.total_evaluations:,}" in shown and s.function_name in shown
        assert f"{s.yield_rate:.1%}" in shown
    top = cli("features", built, "--top", 2, "--sort", "name").stdout
    names = sorted(s.feature_name for s in tracker.get_feature_stats())
    assert names[0] in top and names[1] in top and names[2] not in top


def test_summary_reports_the_store_eras_throughput_and_pipeline(built, tracker):
    report = json.loads(cli("summary", built, "--window", 30, "-f", "json").stdout)
    info = tracker.get_db_info()
    assert report["store"] == {
        "backend": "sqlite", "location": os.path.join(built, "tracking.db"),
        "file_size_bytes": info.file_size_bytes,
        "signal_evaluations": info.signal_evaluation_count,
        "signal_passed": info.signal_passed_count,
        "strategy_evaluations": info.strategy_evaluation_count,
        "strategy_passed": info.strategy_passed_count}
    eras = {(r["era_id"], r["eval_type"]): (r["evaluations"], r["passed"])
            for r in report["eras"]}
    history = tracker.get_evaluation_history(limit=None)
    assert eras == {key: (sum(1 for e in history if (e.era_id, e.eval_type) == key),
                          sum(e.passed_thresholds for e in history
                              if (e.era_id, e.eval_type) == key))
                    for key in {(e.era_id, e.eval_type) for e in history}}
    assert [r["eval_type"] for r in report["throughput"]] == ["signal", "strategy", "all"]
    assert report["throughput"][2]["total_evaluations"] == len(history)
    assert report["submissions"] == dataclasses.asdict(tracker.get_submission_counts())
    table = cli("summary", built).stdout
    assert "evaluations and yield per era" in table and f"{len(history) - 12:,}" in table


def test_reading_takes_no_lock_and_changes_nothing(store):
    db = os.path.join(store, "tracking.db")
    before = open(db, "rb").read()
    with closing(sqlite3.connect(db)) as writer:
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("DELETE FROM signal_function_usage")
        for command in ("summary", "functions", "history", "doctor", "export"):
            extra = ["--out", os.path.join(store, "x.csv")] if command == "export" else []
            cli(command, store, *extra)
        writer.rollback()
    assert open(db, "rb").read() == before


@pytest.mark.parametrize("args, message", [
    (["summary", "{missing}"], "no such data directory: {missing}"),
    (["summary", "{empty}"], "no tracking store in {empty} (tracking.db is missing)"),
    (["history", "{corrupt}"], "the SQLite store cannot be read: file is not a database"),
    (["functions", "{store}", "--top", "0"], "argument --top: must be at least 1, got 0"),
    (["history", "{store}", "--metaparameters", "[1]"], "argument --metaparameters: must be a "
                                                        "JSON object"),
    (["prune", "{store}"], "one of the arguments --keep-last --failed is required"),
    (["export", "{store}", "--format", "parquet", "--out", "-"],
     "parquet cannot go to standard output"),
    (["frobnicate", "{store}"], "invalid choice: 'frobnicate'"),
])
def test_errors_are_one_line_with_a_nonzero_exit(tmp_path, store, args, message):
    paths = {"missing": str(tmp_path / "missing"), "empty": str(tmp_path / "empty"),
             "corrupt": str(tmp_path / "corrupt"), "store": store}
    (tmp_path / "empty").mkdir()
    (tmp_path / "corrupt").mkdir()
    (tmp_path / "corrupt" / "tracking.db").write_bytes(b"not a database " * 100)
    result = cli(*[a.format(**paths) for a in args], check=False)
    assert result.returncode in (1, 2) and result.stdout == ""
    [line] = result.stderr.splitlines()
    assert line.startswith("plintrove-tracking") and message.format(**paths) in line
    assert not os.path.exists(tmp_path / "empty" / "tracking.db")


@pytest.mark.parametrize("fmt", export.FORMATS)
def test_export_writes_every_matching_evaluation(built, tracker, tmp_path, fmt):
    out = tmp_path / f"history.{fmt}"
    result = cli("export", built, "--format", fmt, "--out", out, "--type", "signal",
                 "--era", 2, "--chunk-size", 7)
    expected = [r for r in tracker.get_evaluation_history(eval_type="signal", era_id=2,
                                                           limit=None)]
    expected.sort(key=lambda r: r.eval_id)
    assert f"exported {len(expected)} evaluations" in result.stderr
    if fmt == "jsonl":
        rows = [json.loads(line) for line in out.read_text().splitlines()]
        assert rows == asdicts(expected)
        return
    if fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(out.read_text())))
    else:
        import pyarrow.parquet as pq
        rows = pq.read_table(out).to_pylist()
    assert list(rows[0]) == export.COLUMNS
    assert [int(r["eval_id"]) for r in rows] == [r.eval_id for r in expected]
    graphs = [json.loads(r["graph"]) for r in rows]
    assert graphs == [r.graph for r in expected]
    if fmt == "parquet":
        assert [r["sharpe"] for r in rows] == [r.sharpe for r in expected]
        assert [r["rejection_reason"] for r in rows] == [r.rejection_reason for r in expected]


def test_history_chunks_cover_the_store_once(tracker):
    streamed = [r.eval_id for r in analysis.iter_evaluation_history(tracker, chunk_size=5)]
    by_type = {k: sorted(r.eval_id for r in tracker.get_evaluation_history(eval_type=k,
                                                                           limit=None))
               for k in ("signal", "strategy")}
    assert streamed == by_type["signal"] + by_type["strategy"]
    passed = list(analysis.iter_evaluation_history(tracker, "strategy", passed_only=True,
                                                   chunk_size=2))
    assert passed and all(r.passed_thresholds and r.eval_type == "strategy" for r in passed)
    with pytest.raises(ValueError, match="eval_type must be"):
        next(analysis.iter_history_chunks(tracker, "both"))


def test_to_dataframe_has_one_typed_column_per_field(tracker):
    frame = analysis.to_dataframe(tracker.get_function_stats())
    assert list(frame.columns) == [f.name for f in dataclasses.fields(st.FunctionStats)]
    assert frame["total_evaluations"].sum() == sum(
        s.total_evaluations for s in tracker.get_function_stats())
    assert str(frame["yield_rate"].dtype) == "float64"
    empty = analysis.to_dataframe([], st.RejectionCount)
    assert list(empty.columns) == ["rejection_reason", "count", "percentage"] and empty.empty


@pytest.mark.parametrize("how, eval_type", [(["--keep-last", 10], None),
                                            (["--failed"], "signal")])
def test_prune_dry_run_predicts_the_deletion(store, how, eval_type):
    kind = ["--type", eval_type] if eval_type else []
    dry = json.loads(cli("prune", store, *how, *kind, "--dry-run", "-f", "json").stdout)
    with st.SearchTracker(store, read_only=True) as t:
        assert [r["evaluations"] for r in dry] == [t.get_evaluation_count(eval_type=k)
                                                   for k in ("signal", "strategy")]
    stdout, shown = cli_on_terminal("prune", store, *how, *kind, "--vacuum", "-f", "json")
    done = json.loads(stdout)
    # The bar's last frame: each pruned table's task (rows, then indexes) and the VACUUM's
    # own, all complete.
    tasks = [line for line in shown.splitlines() if "100%" in line]
    assert any("pruning signal_evaluations: rows, then indexes" in t for t in tasks), shown
    assert any("vacuum: rewriting the file" in t for t in tasks), shown
    assert [done["signal_rows_deleted"], done["strategy_rows_deleted"]] == [
        r["would_delete"] for r in dry]
    assert [done["signal_rows_remaining"], done["strategy_rows_remaining"]] == [
        r["would_remain"] for r in dry]
    assert done["file_size_after"] <= done["file_size_before"]
    with closing(sqlite3.connect(os.path.join(store, "tracking.db"))) as conn:
        assert conn.execute("PRAGMA freelist_count").fetchone() == (0,)


def test_doctor_flags_what_needs_doing(store):
    healthy = json.loads(cli("doctor", store, "-f", "json").stdout)
    assert [(c["check"], c["status"]) for c in healthy] == [
        ("backend", "ok"), ("journal mode", "ok"), ("schema version", "ok"),
        ("free disk", "ok"), ("free pages", "ok"), ("legacy archive", "ok")]
    db = os.path.join(store, "tracking.db")
    open(db + ".pre-pool-redesign", "wb").close()
    with closing(sqlite3.connect(db)) as conn:
        conn.execute("PRAGMA user_version = 1")
    result = cli("doctor", store, "-f", "json", check=False)
    assert result.returncode == 1
    status = {c["check"]: (c["status"], c["value"]) for c in json.loads(result.stdout)}
    assert status["schema version"] == ("fail", 1)
    assert status["legacy archive"][0] == "warn"


def test_help_lists_every_subcommand_with_examples():
    text = cli("--help").stdout
    for name in ("summary", "functions", "features", "cooc", "rejections", "history",
                 "submissions", "export", "prune", "doctor", "report", "ledger"):
        assert name in text
    assert "examples:" in text and "exit status" in text
    assert "examples:" in cli("export", "--help").stdout


@pytest.mark.parametrize("url, shown", [
    ("postgresql://user:secret@db.example:5433/search?password=secret&sslmode=require",
     "postgresql://db.example:5433/search"),
    ("postgres://postgres@/postgres?host=/tmp/pg&port=55432", "postgres:///postgres"),
])
def test_a_postgres_location_is_shown_without_credentials(url, shown):
    from plintrove._store import StoreLocation, display_location

    assert display_location(StoreLocation("/data", url)) == shown
