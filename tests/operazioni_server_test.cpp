// Il filo delle operazioni sul server: identità e record dell'agente come esiti.
#include <gtest/gtest.h>

#include "remote/cliente_agente.h"

namespace ormeggio {
namespace {

// Builds one record as "index step length\ntext", with the length in bytes; for example, record(1,
// "ok", "abc") gives "1 ok 3\nabc", so the text may hold newlines.
std::string record(size_t i, std::string_view passo, std::string_view testo) {
    return std::to_string(i) + " " + std::string(passo) + " " + std::to_string(testo.size()) +
           "\n" + std::string(testo);
}

TEST(Identita, AndataERitornoEFormeRifiutate) {
    const Identita id{2049, 1234567, TipoVoce::cartella};
    // Fields are joined by ':' with a type letter last; zero numbers print as empty fields, as the
    // ":l" case below shows.
    EXPECT_EQ(id.testo(), "2049:1234567:d");
    EXPECT_EQ(Identita::da_testo(id.testo()), id);
    const Identita solo_tipo{0, 0, TipoVoce::collegamento};
    EXPECT_EQ(solo_tipo.testo(), ":l");
    EXPECT_EQ(Identita::da_testo(":l"), solo_tipo);
    // Un'identità rotta non diventa mai "nessun controllo".
    for (std::string_view rotta : {"", ":", "1:2", "1:2:x", "a:2:f", "1::f", "1:0:f", "1:2:ff",
                                   ":2:f", "1:2:f\n"})
        EXPECT_FALSE(Identita::da_testo(rotta)) << rotta;
}

TEST(EsitiDaRecord, PerIndiceConIRecordPrecedentiEdAvanzamentoSaltato) {
    // Traced: index 0 gets avanzamento (skipped) then cambiato; index 1 keeps non_tenuto in prima
    // before ok; index 7 is beyond the four slots; the last record claims 99 bytes but has 5.
    const std::string uscita = record(0, "avanzamento", "3") + record(1, "non_tenuto", "EXDEV") +
                               record(1, "ok", std::string(64, 'a')) +
                               record(0, "cambiato", "assente") + record(7, "ok", "fuori") +
                               record(2, "inventato", "?") + "3 ok 99\ncorto";
    // The count 4 fixes the result size, and records are placed by their index.
    auto e = esiti_da_record(uscita, 4);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].passo, Passo::cambiato);
    EXPECT_EQ(e[1].passo, Passo::ok);
    ASSERT_EQ(e[1].prima.size(), 1u);
    EXPECT_EQ(e[1].prima[0].first, Passo::non_tenuto);
    EXPECT_EQ(e[1].prima[0].second, "EXDEV");
    EXPECT_EQ(e[2].passo, Passo::sconosciuto);  // un passo che non conosciamo non è un ok
    EXPECT_EQ(e[3].passo, Passo::sconosciuto);  // un record troncato non conta
}

TEST(EsitiDaRecord, InOrdineDArrivoSenzaIndici) {
    const std::string testo_con_a_capo = "riga\n0 ok 2\nno";
    // With a count of 0, indices are ignored and results follow arrival order.
    auto e = esiti_da_record(record(0, "collegamento", "current\treleases/5") +
                                 record(0, "ok", testo_con_a_capo),
                             0);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].passo, Passo::collegamento);
    EXPECT_EQ(e[1].testo, testo_con_a_capo);  // un nome non può imitare un record
}

TEST(Passi, OgniNomeTornaAlSuoPasso) {
    // Covers every value from 0 through avanzamento, checking that name and step convert back and
    // forth.
    for (int p = 0; p <= static_cast<int>(Passo::avanzamento); ++p)
        EXPECT_EQ(static_cast<int>(passo_da_nome(nome_passo(static_cast<Passo>(p)))), p);
}

}  // namespace
}  // namespace ormeggio
