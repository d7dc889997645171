/*
 * Produces a unified diff of two texts. Both texts are split into lines and the common leading and
 * trailing lines are set aside. The middle stretch is aligned through a longest-common-subsequence
 * table when it fits the size limits. The resulting steps are grouped into blocks with up to three
 * context lines around each change. Each step keeps its sign and its line index on both sides, so
 * block headers and printed lines both read from one list.
 */
#include "compare/diff_testo.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ormeggio {

namespace {

constexpr size_t CONTESTO = 3;
// Celle della tabella della sottosequenza comune: 16 M di uint16_t bastano per
// un tratto diverso di qualche migliaio di righe per lato.
constexpr size_t CELLE_MASSIME = 16u << 20;

// Splits on '\n' only. A final newline adds no empty line, so "a\n" and "a" both give {"a"}, and
// an empty text gives no lines.
std::vector<std::string_view> righe(std::string_view s) {
    std::vector<std::string_view> r;
    size_t k = 0;
    while (k < s.size()) {
        const size_t a = s.find('\n', k);
        if (a == std::string_view::npos) {
            r.push_back(s.substr(k));
            break;
        }
        r.push_back(s.substr(k, a - k));
        k = a + 1;
    }
    return r;
}

// a and b are the positions on each side when the step is taken; a '+' step prints b's line, every
// other step prints a's.
struct Passo {
    char segno;  // ' ', '-', '+'
    size_t a, b;  // righe (da 0) nei due testi, prima di questo passo
};

}  // namespace

bool e_testo(std::string_view s) { return s.find('\0') == std::string_view::npos; }

std::string differenze_testo(std::string_view testo_a, std::string_view testo_b,
                             const std::string& nome_a, const std::string& nome_b) {
    const auto a = righe(testo_a), b = righe(testo_b);
    size_t inizio = 0;
    while (inizio < a.size() && inizio < b.size() && a[inizio] == b[inizio]) ++inizio;
    size_t fine = 0;
    // The suffix count is capped by what is left after the prefix, so the two never overlap: for a
    // = {x, y} and b = {x, y, y}, inizio is 2 and fine stays 0.
    while (fine < a.size() - inizio && fine < b.size() - inizio &&
           a[a.size() - 1 - fine] == b[b.size() - 1 - fine])
        ++fine;
    const size_t n = a.size() - inizio - fine, m = b.size() - inizio - fine;
    // Equal lines with different byte lengths means only a final newline differs; that case goes
    // on and ends with the special line below.
    if (n == 0 && m == 0 && testo_a.size() == testo_b.size()) return "";

    std::vector<Passo> passi;
    for (size_t k = 0; k < inizio; ++k) passi.push_back({' ', k, k});
    // The uint16_t cells hold common lengths, so each side must stay under 65535 lines. Past
    // either bound, the stretch is printed as all removals followed by all additions.
    if ((n + 1) * (m + 1) <= CELLE_MASSIME && n < 65535 && m < 65535) {
        // Lunghezza della sottosequenza comune dei suffissi, poi il cammino in avanti.
        std::vector<uint16_t> l((n + 1) * (m + 1), 0);
        auto cella = [&](size_t i, size_t j) -> uint16_t& { return l[i * (m + 1) + j]; };
        for (size_t i = n; i-- > 0;)
            for (size_t j = m; j-- > 0;)
                cella(i, j) = a[inizio + i] == b[inizio + j]
                                  ? cella(i + 1, j + 1) + 1
                                  : std::max(cella(i + 1, j), cella(i, j + 1));
        size_t i = 0, j = 0;
        // For a = {x, y, z} and b = {x, q, z}, the middle gives '-' y and then '+' q, since the
        // two neighbouring cells tie at 0.
        while (i < n || j < m) {
            if (i < n && j < m && a[inizio + i] == b[inizio + j]) {
                passi.push_back({' ', inizio + i, inizio + j});
                ++i, ++j;
            } else if (i < n && (j == m || cella(i + 1, j) >= cella(i, j + 1))) {
                // A parità, prima ciò che si toglie, come diff.
                passi.push_back({'-', inizio + i, inizio + j});
                ++i;
            } else {
                passi.push_back({'+', inizio + i, inizio + j});
                ++j;
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) passi.push_back({'-', inizio + i, inizio});
        for (size_t j = 0; j < m; ++j) passi.push_back({'+', inizio + n, inizio + j});
    }
    for (size_t k = 0; k < fine; ++k)
        passi.push_back({' ', inizio + n + k, inizio + m + k});

    std::string uscita = "--- " + nome_a + "\n+++ " + nome_b + "\n";
    // I blocchi: ogni cambio con al più CONTESTO righe uguali attorno; due cambi
    // vicini stanno nello stesso blocco.
    size_t k = 0;
    while (k < passi.size()) {
        while (k < passi.size() && passi[k].segno == ' ') ++k;
        if (k == passi.size()) break;
        // A block starts up to CONTESTO equal steps before its first change. It grows until more
        // than 2 * CONTESTO equal steps follow in a row, so changes separated by six or fewer
        // equal lines share one block.
        const size_t da = k >= CONTESTO ? k - CONTESTO : 0;
        size_t a_fine = k;
        for (size_t uguali = 0; a_fine < passi.size(); ++a_fine) {
            uguali = passi[a_fine].segno == ' ' ? uguali + 1 : 0;
            if (uguali > 2 * CONTESTO) break;
        }
        // Fino all'ultimo cambio più il contesto.
        size_t ultimo = a_fine;
        while (ultimo > k && passi[ultimo - 1].segno == ' ') --ultimo;
        const size_t fino = std::min(passi.size(), ultimo + CONTESTO);
        size_t righe_a = 0, righe_b = 0;
        for (size_t p = da; p < fino; ++p) {
            if (passi[p].segno != '+') ++righe_a;
            if (passi[p].segno != '-') ++righe_b;
        }
        // Headers count lines from 1, while an empty side keeps the 0-based index, as diff -u
        // does. In the example above the block covers steps 0 to 3 and reads "@@ -1,3 +1,3 @@".
        uscita += "@@ -" + std::to_string(passi[da].a + (righe_a ? 1 : 0)) + "," +
                  std::to_string(righe_a) + " +" + std::to_string(passi[da].b + (righe_b ? 1 : 0)) +
                  "," + std::to_string(righe_b) + " @@\n";
        for (size_t p = da; p < fino; ++p) {
            const Passo& s = passi[p];
            uscita += s.segno;
            uscita += s.segno == '+' ? b[s.b] : a[s.a];
            uscita += '\n';
        }
        k = fino;
    }
    if (n == 0 && m == 0) uscita += "@@ " + std::string("\\ a capo finale diverso") + " @@\n";
    return uscita;
}

}  // namespace ormeggio
