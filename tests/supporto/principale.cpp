// Il main di ogni prova: esce come il programma, con _Exit dopo aver svuotato
// l'uscita. I thread di lavoro staccati (quelli dei lavori, quello che legge
// l'agente sul server, il thread di rete) possono essere ancora vivi alla fine e
// non devono incontrare oggetti globali già distrutti.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int esito = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(esito);
}
