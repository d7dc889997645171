#include "base/avanzamento.h"

#include <cmath>
#include <cstdio>

#include "base/i18n.h"
#include "base/utf8.h"

namespace ormeggio {

Annullato::Annullato() : std::runtime_error(t("annullato")) {}

void Lavoro::corrente(const std::string& percorso) {
    std::lock_guard b(_mx);
    _corrente = percorso;
}

std::string Lavoro::corrente() const {
    std::lock_guard b(_mx);
    return _corrente;
}

namespace {

// Una cifra decimale, con la virgola o il punto della lingua.
std::string una_cifra(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    if (current_language() == "it")
        for (char& c : s)
            if (c == '.') c = ',';
    return s;
}

// Prima di questo tempo, e prima di questa parte del lavoro, la stima del tempo
// che manca salta troppo per servire.
constexpr double SECONDI_PRIMA_DELLA_STIMA = 2.0;
constexpr double PARTE_PRIMA_DELLA_STIMA = 0.02;
// Peso dell'ultima misura nella media mobile della velocità.
constexpr double PESO_NUOVO = 0.3;

}  // namespace

std::string Misura::byte_leggibili(uint64_t byte) {
    const double b = static_cast<double>(byte);
    if (b < 1e3) return std::to_string(byte) + " B";
    if (b < 1e6) return una_cifra(b / 1e3) + " kB";
    if (b < 1e9) return una_cifra(b / 1e6) + " MB";
    return una_cifra(b / 1e9) + " GB";
}

std::string Misura::durata(double secondi) {
    const long s = std::lround(std::max(0.0, secondi));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
        return buf;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

std::string Misura::testo(const Lavoro& l, Orologio::time_point adesso) {
    const uint64_t ft = l.file_totali.load(), ff = std::min(l.file_fatti.load(), ft);
    const uint64_t bt = l.byte_totali.load(), bf = std::min(l.byte_fatti.load(), bt);
    const double trascorsi = std::chrono::duration<double>(adesso - _inizio).count();
    std::string r;
    if (ft) r = t("{fatti}/{totali} file", {{"fatti", std::to_string(ff)}, {"totali", std::to_string(ft)}});
    // La velocità in byte quando il lavoro ne porta, altrimenti in file.
    const bool in_byte = bt > 0;
    if (in_byte) r += (r.empty() ? "" : " · ") + byte_leggibili(bf) + "/" + byte_leggibili(bt);
    const double quantita = in_byte ? static_cast<double>(bf) : static_cast<double>(ff);
    const double totale = in_byte ? static_cast<double>(bt) : static_cast<double>(ft);
    if (trascorsi - _ultimo_t >= 0.25) {
        const double v = (quantita - _ultima_quantita) / (trascorsi - _ultimo_t);
        _velocita = _velocita ? (1 - PESO_NUOVO) * *_velocita + PESO_NUOVO * v : v;
        _ultimo_t = trascorsi;
        _ultima_quantita = quantita;
    }
    if (_velocita && trascorsi >= 1.0 && totale > 0) {
        r += " · " + (in_byte ? byte_leggibili(static_cast<uint64_t>(*_velocita)) + "/s"
                              : t("{n} file/s", {{"n", una_cifra(*_velocita)}}));
        // La stima viene dalla media di tutto il lavoro, non dall'ultimo istante: un
        // file grande o una pausa del server non la fanno saltare.
        // Con byte e file insieme la parte fatta è la media delle due: i byte arrivano
        // prima (l'invio), i file dopo (la collocazione), e nessuna delle due da sola
        // dice quanto manca.
        const double parte = in_byte && ft ? (quantita / totale + double(ff) / double(ft)) / 2
                                           : quantita / totale;
        if (trascorsi >= SECONDI_PRIMA_DELLA_STIMA && parte >= PARTE_PRIMA_DELLA_STIMA && parte < 1) {
            const double stima = trascorsi * (1 - parte) / parte;
            _mancano = _mancano ? 0.7 * *_mancano + 0.3 * stima : stima;
            r += " · " + t("mancano {tempo}", {{"tempo", durata(*_mancano)}});
        }
    }
    const std::string c = l.corrente();
    if (!c.empty()) r += (r.empty() ? "" : " · ") + utf8_valido(c);
    return r;
}

}  // namespace ormeggio
