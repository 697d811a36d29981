// The solvers the workbench runs on a thread of their own, and what their
// answers do to the screen's candidates and line colours.

#include "solver/blind.h"
#include "solver/solve.h"
#include "view/screen_parts.h"

namespace workbench_screen {

// Refuses a second solve while job is set, then starts a thread that fills the job and nothing
// else of the workbench. The screen goes on meanwhile; pollJob later joins the thread, moves the
// results over and resets job, which opens the way for the next solve.
void Workbench::startSolve(bool blind) {
  if (job) {
    message = "a solve is running already";
    return;
  }
  if (!blind && !session.reference) {
    message = "r solves against a reference: zelkor view DUMP REFERENCE";
    return;
  }
  if (blind && shown().dataLines != 8) {
    message = "the blind solver works on 8 data lines";
    return;
  }
  job = std::make_unique<SolveJob>();
  job->blind = blind;
  job->started = std::chrono::steady_clock::now();
  // The thread gets this plain pointer, while job keeps the ownership. pollJob joins the thread
  // before it resets job, so the pointer does not outlive the object there.
  SolveJob* j = job.get();
  // A copy, so that a wiring changed on the screen during the solve does not change the request
  // under way.
  const ConversionSettings base = history.current();
  const std::string cpu = session.cpu;
  // Spans are views and copy no bytes: session.dump and session.reference must be neither replaced
  // nor resized while the thread runs. The reference span stays empty only for a blind solve, as
  // the other kind was turned away above without one.
  std::span<const uint8_t> dump = session.dump;
  std::span<const uint8_t> reference;
  if (session.reference) reference = *session.reference;
  job->thread = std::thread([j, base, cpu, dump, reference] {
    try {
      if (j->blind) {
        BlindRequest request;
        request.scrambled = dump;
        const auto& models = blindModels();
        // session.cpu may be a name that only the disassembly column knows, such as arm. If no
        // blind model has that name, the solver gets auto instead of failing on it. The name auto
        // itself comes out as auto either way.
        request.cpu = std::any_of(models.begin(), models.end(), [&](const BlindModel& m) { return m.name == cpu; }) ? cpu : "auto";
        const BlindReport report = solveBlind(request);
        for (const BlindCandidate& c : report.candidates) {
          char score[32];
          std::snprintf(score, sizeof score, "%.3f bits/B", c.score);
          j->candidates.push_back({c.settings, score});
        }
        LineVerdicts& v = j->verdicts;
        // The verdicts are flat sets of line numbers: the groups {0,3} and {5,6} end up as
        // {0,3,5,6}. Which lines belong together is told by the summary below, which is built from
        // the report's own groups.
        v.dataFixed.insert(report.dataLinesFixed.begin(), report.dataLinesFixed.end());
        v.addressFixed.insert(report.addressLinesFixed.begin(), report.addressLinesFixed.end());
        for (const auto& g : report.dataLinesUnordered) v.dataUnordered.insert(g.begin(), g.end());
        for (const auto& g : report.addressLinesUnordered) v.addressUnordered.insert(g.begin(), g.end());
        for (const auto& g : report.dataLinesAlike) v.dataAlike.insert(g.begin(), g.end());
        for (const auto& g : report.addressLinesAlike) v.addressAlike.insert(g.begin(), g.end());
        v.dataUnsure.insert(report.dataInversionsUnsure.begin(), report.dataInversionsUnsure.end());
        v.addressUnsure.insert(report.addressInversionsUnsure.begin(), report.addressInversionsUnsure.end());
        // Nothing fixed is said with its reason: now the common case, and a
        // summary that starts with its open lines reads as if some were.
        std::vector<std::string> parts;
        // At most one of these three parts is added. The missing model is tested before the
        // calibration, so it is the reason given when both hold. With a calibrated model that fits
        // and still fixes nothing, no part is added here.
        if (!report.dataLinesFixed.empty() || !report.addressLinesFixed.empty())
          parts.push_back("fixed " + lineList('D', report.dataLinesFixed) + " " + lineList('A', report.addressLinesFixed));
        else if (report.verdict == BlindVerdict::noModel)
          parts.push_back("nothing fixed (no model fits)");
        else if (!report.calibrated)
          parts.push_back("nothing fixed (model not calibrated)");
        if (!report.dataLinesUnordered.empty() || !report.addressLinesUnordered.empty())
          parts.push_back("unordered " + groupsText('D', report.dataLinesUnordered) + " " +
                          groupsText('A', report.addressLinesUnordered));
        if (!report.dataInversionsUnsure.empty() || !report.addressInversionsUnsure.empty())
          parts.push_back("inversion undecided " + lineList('D', report.dataInversionsUnsure) + " " +
                          lineList('A', report.addressInversionsUnsure));
        std::string summary = "blind (" + report.model + "):";
        // The first part follows the heading after a space and the later ones after a semicolon,
        // as in "blind (z80): fixed ...; unordered ...".
        for (std::size_t k = 0; k < parts.size(); ++k) summary += (k == 0 ? " " : "; ") + parts[k];
        v.summary = summary;
        switch (report.failure) {
          case BlindFailure::none: j->message = std::to_string(j->candidates.size()) + " candidates from the blind solver (" + report.model + ")"; break;
          case BlindFailure::badSize: j->message = "the blind solver takes images of 2^8 to 2^20 bytes"; break;
          case BlindFailure::unknownCpu: j->message = "no model for --cpu " + cpu; break;
          case BlindFailure::allFill: j->message = "one value everywhere: every wiring gives the same image"; break;
          case BlindFailure::looksRandom: j->message = "the image looks like random bytes to every model: no candidate"; break;
          default: j->message = "the blind solver found no candidate"; break;
        }
        // The sets and the summary were filled above whatever the outcome, so a failed solve has
        // to empty them again.
        if (report.failure != BlindFailure::none) j->verdicts = LineVerdicts{};
      } else {
        // From the current settings the request takes just the word's width and byte order. The
        // maps and inversions on the screen do not enter it, so the answer does not depend on how
        // far the user has come by hand.
        SolveRequest request = againstReference(dump, reference, base.dataLines, base.bigEndian);
        request.autoMismatch = true;
        request.progress = [j](uint64_t done, uint64_t total) {
          j->done = done;
          j->total = total;
        };
        const SolveReport report = solveWiring(request);
        for (const Solution& s : report.solutions)
          j->candidates.push_back({s.settings, std::to_string(s.differingBytes) + (s.differingBytes == 1 ? " differs" : " differ")});
        LineVerdicts& v = j->verdicts;
        for (const auto& g : report.dataLinesAlike) v.dataAlike.insert(g.begin(), g.end());
        for (const auto& g : report.addressLinesAlike) v.addressAlike.insert(g.begin(), g.end());
        if (!report.solutions.empty()) {
          for (int l = 0; l < base.dataLines; ++l)
            if (v.dataAlike.count(l) == 0) v.dataFixed.insert(l);
          for (int l = 0; l < report.addressBits; ++l)
            if (v.addressAlike.count(l) == 0) v.addressFixed.insert(l);
          // A plus marks a search that has more to give, and it forces the plural: one solution
          // reads "1 solution", one with more to come "1+ solutions".
          v.summary = "solve: " + std::to_string(report.solutions.size()) + (report.more ? "+" : "") +
                      (report.solutions.size() == 1 && !report.more ? " solution" : " solutions");
          if (!report.dataLinesAlike.empty() || !report.addressLinesAlike.empty())
            v.summary += "; exchangeable " + groupsText('D', report.dataLinesAlike) + " " + groupsText('A', report.addressLinesAlike);
          // A stuck or inverted dump line was left out of the comparison: the
          // line it feeds is not fixed by anything, and the user must know why
          // the count of differing bytes stays above the solutions' own.
          if (!report.leftOut.empty()) {
            std::vector<int> dumpLines;
            for (const LeftOutLine& l : report.leftOut) {
              // Has to come after the loop that filled dataFixed, or that loop would put the line
              // back. Two numberings meet here: the set holds lines of the converted image, the
              // summary names lines of the dump.
              v.dataFixed.erase(l.convertedLine);
              dumpLines.push_back(l.dumpLine);
            }
            const bool inverted = report.leftOut.front().kind == LeftOutLine::Kind::inverted;
            v.summary += "; dump " + lineList('D', dumpLines) + (inverted ? " inverted" : " stuck") + ", left out";
          }
          if (report.narrowed) v.summary += "; narrowed search, one may be missing";
        }
        switch (report.failure) {
          case SolveFailure::none:
            j->message = std::to_string(report.solutions.size()) + (report.more ? " (more exist)" : "") +
                         (report.solutions.size() == 1 ? " solution" : " solutions") + " against the reference";
            break;
          case SolveFailure::sizesDiffer: j->message = "the reference has another size"; break;
          case SolveFailure::histogramsDiffer: j->message = "no data map gives the reference's byte values"; break;
          case SolveFailure::noAddressMap: j->message = "data maps fit, but no address map does"; break;
          case SolveFailure::sizeNotPowerOfTwo: j->message = "the solver needs an image of 2^n words"; break;
          default: j->message = "the solver found no wiring"; break;
        }
      }
    } catch (const std::bad_alloc&) {
      // Caught inside the thread because an exception that leaves a thread's function ends the
      // whole program through std::terminate. Control then goes on to the line that marks the job
      // finished, so pollJob still collects the message.
      j->message = "not enough memory for the solver";
    }
    // Must stay the last write to the job, on success and failure alike: pollJob takes this flag
    // as the sign that message, candidates and verdicts are complete.
    j->finished = true;
  });
  message = blind ? "the blind solver runs in the background" : "solving against the reference in the background";
}

// Returns at once while there is no job or the solver still works, so it can be called again and
// again. After finished is set the thread has nothing left to do, and the join hardly waits.
void Workbench::pollJob() {
  if (!job || !job->finished) return;
  job->thread.join();
  message = job->message;
  // A solve without candidates changes the message alone: an earlier list, its verdicts and the
  // preview stay as they were.
  if (!job->candidates.empty()) {
    candidates = std::move(job->candidates);
    candidatesTitle = job->blind ? "Blind candidates" : "Solutions";
    verdicts = std::move(job->verdicts);
    candidate = 0;
    focus = Focus::candidates;
    // The first candidate goes into the preview and not into the history, so looking through the
    // list adds no undo steps. The index 0 is valid because the list was found not empty, and
    // rebuild has to follow the new preview.
    preview = withLinesOf(history.current(), candidates[0].settings);
    rebuild();
    message += ": Up Down show each, Enter takes it, Escape keeps the wiring";
  }
  // Comes after the join, since destroying a std::thread that can still be joined ends the
  // program, and after the moves, which read from the job.
  job.reset();
}

}  // namespace workbench_screen
